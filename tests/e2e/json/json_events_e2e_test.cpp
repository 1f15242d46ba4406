// Every command of the built updater with --json against esp32sim: standard output holds only
// event lines that the schema accepts (checked by the ajv validator), framed by "start" and
// "end", with the command's result as named fields; failures of each class end with their
// class, the message the human output shows, and a hint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/json_stream.h"
#include "e2e/module_sim.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::validate_stream;
using nlohmann::json;
using ::testing::HasSubstr;

// Runs the validator over one run's standard output; its faults are the failure message.
void expect_valid_stream(const std::string& out, const std::string& what) {
    // Status 0 means the validator accepted the stream. The check is non-fatal, so a test goes on
    // after a faulty stream, and the failure text carries both the validator's faults and the raw
    // output they refer to.
    const e2e::Outcome check = validate_stream(out);
    EXPECT_EQ(check.status, 0) << what << ":\n" << check.err << "\nstandard output:\n" << out;
}

// Parses standard output line by line, in order. With exceptions switched off, a line that is not
// JSON becomes a discarded value in the list rather than ending the test here, but calling value()
// on such an entry throws later. Empty output gives an empty list, so callers check for that
// before they use front() or back().
std::vector<json> events_of(const std::string& out) {
    std::vector<json> events;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        events.push_back(json::parse(line, nullptr, false));
    }
    return events;
}

// The fields of all result events of a run (a command may tell several results, e.g. each
// write's address and size), a later one's fields over an earlier one's.
json results_of(const std::vector<json>& events) {
    // Starting from an empty object rather than null matters when a run has no result event:
    // value() on the returned fields then yields its default, whereas on null it would throw.
    json fields = json::object();
    for (const json& e : events) {
        if (e.value("event", "") == "result") {
            fields.update(e);
        }
    }
    return fields;
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are on file
// before the path is handed back and a child process opens it. An existing file is truncated; a
// failed write is not reported.
std::string write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// The checks below are only as good as the validator: it must refuse what the format forbids.
TEST(JsonOutput, TheValidatorRefusesStreamsOutsideTheFormat) {
    // The line break is a separate ordinary literal joined to the raw one, because inside a raw
    // string \n would stay a backslash and an n.
    const std::string start = R"({"event":"start","t":0,"schema":1,"version":"1"})"
                              "\n";
    const std::string end = R"({"event":"end","t":1,"status":0})"
                            "\n";
    // The plain start/end pair must pass first. The cases below are variations on it, so their
    // refusal can then be put down to what they change and not to the frame around it.
    ASSERT_EQ(validate_stream(start + end).status, 0) << validate_stream(start + end).err;
    // Pairs of a case name and a stream. In "time going back", for example, the result has t 2 and
    // the end that follows has t 1, although each line would be well formed on its own.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"text between the events", start + "Hard resetting via RTS pin...\n" + end},
        {"an unknown event", start +
                                 R"({"event":"done","t":0.5})"
                                 "\n" +
                                 end},
        {"a lower-case MAC", start +
                                 R"({"event":"result","t":0.5,"wmac":"240ac4000001"})"
                                 "\n" +
                                 end},
        {"a failure without its error", start + R"({"event":"end","t":1,"status":1})"
                                                "\n"},
        {"an unknown error class",
         start + R"({"event":"end","t":1,"status":1,"error":{"class":"oops","message":"m",)"
                 R"("hint":"h"}})"
                 "\n"},
        {"progress without its total",
         start +
             R"({"event":"progress","t":0.5,"phase":"write","target":"ota_0","done":1})"
             "\n" +
             end},
        {"time going back", start +
                                R"({"event":"result","t":2,"smac":"0011223344556677"})"
                                "\n" +
                                end},
        {"no end", start},
        {"two starts", start + start + end},
        {"another schema", R"({"event":"start","t":0,"schema":2,"version":"1"})"
                           "\n" +
                               end},
    };
    for (const auto& [name, stream] : refused) {
        // Status 1 exactly is asked for, so a validator that ends with some other non-zero status
        // does not pass as having refused the stream.
        EXPECT_EQ(validate_stream(stream).status, 1) << name;
    }
}

// Runs a table of commands one after another against a single simulator. Flash contents and files
// carry over from row to row, so the order of the rows is part of the test: settings are written
// before they are displayed, and backups are made before they are restored.
TEST(JsonOutput, EveryCommandWritesValidEventsAndItsResult) {
    const testing_support::TempDir temp("updater-json-commands");
    const fs::path& dir = temp.path();
    // The MAC given here is what the wmac row and each "connected" event must show, without colons
    // and in upper case: 24:0A:C4:12:34:0A becomes 240AC412340A.
    e2e::ModuleSim sim("4MB", {"--mac", "24:0A:C4:12:34:0A"}, 0xFF);
    ASSERT_FALSE(sim.port().empty());
    const std::string app = write_file(dir / "app.bin", std::vector<std::uint8_t>(8192, 0x5A));
    const std::string nvs_file = (dir / "nvs.bin").string();
    // Shared by the backup row and the restore row that follows it, so the restore reads what the
    // backup has just written.
    const std::string cb_file = (dir / "module.cb").string();

    struct Case {
        std::vector<std::string> args;
        json result;  // fields the results must hold; null: none asked for
    };
    // Moving a row can break others. The bare "lpwan" expects EU868 because the row before it set
    // that region, the bare "sigfox" and "wifi" rows likewise read back what was just set, and the
    // two erase commands stand last because they would wipe such settings. A null result skips
    // only the check of fields; exit status, stream format and framing are still checked for that
    // row.
    const std::vector<Case> cases = {
        {{"chip_id"}, {{"chip_id", "ESP32-D0WD-V3 (revision v3.0)"}}},
        {{"wmac"}, {{"wmac", "240AC412340A"}}},
        {{"smac"}, {{"smac", "FFFFFFFFFFFFFFFF"}}},
        {{"exit"}, nullptr},
        {{"lpwan", "--region", "EU868"}, {{"lora_region", "EU868"}}},
        {{"lpwan"}, {{"smac", "FFFFFFFFFFFFFFFF"}, {"lora_region", "EU868"}}},
        {{"lpwan", "--lora_region"}, {{"lora_region", "EU868"}}},
        {{"sigfox", "--id", "0A1B2C3D", "--pac", "0011223344556677"}, nullptr},
        {{"sigfox"}, {{"sid", "0A1B2C3D"}, {"pac", "0011223344556677"}}},
        {{"wifi", "--ssid", "home", "--pwd", "secret"}, nullptr},
        // The display shows the password; so does the result.
        {{"wifi"}, {{"wifi_ssid", "home"}, {"wifi_pwd", "secret"}}},
        {{"quoxel", "--token", "abc", "--uid", "user1"}, nullptr},
        {{"quoxel"}, {{"token", "abc"}, {"userid", "user1"}}},
        {{"vorlix", "--fs_type", "LittleFS"}, {{"fs_type", "LittleFS"}}},
        {{"vorlix"}, {{"fs_type", "LittleFS"}}},
        {{"cb", "-f", cb_file}, {{"partition", "config"}, {"file", cb_file}, {"size", 4096}}},
        {{"cb", "-r", "-f", cb_file}, {{"restored_from", cb_file}, {"size", 4096}}},
        {{"cb", "-f", "-"}, {{"file", "-"}, {"size", 4096}}},
        {{"nvs", "-f", (dir / "module.nvs").string()}, {{"partition", "nvs"}, {"size", 28672}}},
        {{"ota", "-f", (dir / "module.ota").string()}, {{"partition", "otadata"}, {"size", 4096}}},
        {{"copy", "-p", "nvs", "-f", nvs_file}, {{"file", nvs_file}, {"size", 28672}}},
        {{"copy", "-r", "-p", "nvs", "-f", nvs_file}, {{"restored_from", nvs_file}}},
        {{"write", "-a", "1048576", "--contents", "aGVsbG8="}, {{"address", 1048576}}},
        {{"write_remote", "--contents",
          "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3"},
         nullptr},
        {{"flash", "-f", app, "-p", "ota_0"}, {{"boot_partition", "ota_0"}}},
        {{"erase_fs"}, nullptr},
        {{"erase_all"}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        // The flash keeps its contents over this call, which the rows that read earlier settings
        // back depend on; it only makes the module ready for the next run.
        sim.reset_to_loader();
        // The option goes ahead of the command, so c.args.front() remains the command name that
        // the start event is compared with.
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const e2e::Outcome outcome = sim.updater(args, 60s);
        EXPECT_EQ(outcome.status, 0) << what << outcome.err;
        expect_valid_stream(outcome.out, what);

        const auto events = events_of(outcome.out);
        // A fatal check, since front() and back() on an empty list are undefined.
        ASSERT_FALSE(events.empty()) << what;
        EXPECT_EQ(events.front().value("command", ""), c.args.front()) << what;
        EXPECT_EQ(events.front().value("mode", ""), "ftdi") << what;
        EXPECT_EQ(events.front().value("port", ""), sim.port()) << what;
        // The default of -1 makes an end event without a status fail, where a default of 0 would
        // let it pass as success.
        EXPECT_EQ(events.back().value("status", -1), 0) << what;
        // Every run that reaches the module says what it is connected to (exit under --ftdi
        // has nothing to connect to).
        if (c.args.front() != "exit") {
            // The smallest run that reaches a module has three events: start, connected and end.
            // The size is checked fatally because events[1] is read next.
            ASSERT_GE(events.size(), 3u) << what;
            EXPECT_EQ(events[1].value("event", ""), "connected") << what;
            EXPECT_EQ(events[1].value("mac", ""), "240AC412340A") << what;
            // 4 MiB, that is 4 * 1024 * 1024 = 4194304 bytes, matching the "4MB" the simulator was
            // created with.
            EXPECT_EQ(events[1].value("flash_size", 0), 4194304) << what;
        }
        const json result = results_of(events);
        if (c.result.is_null()) {
            continue;
        }
        for (const auto& [name, value] : c.result.items()) {
            // Only the listed fields are compared; further ones in the result are allowed. A
            // missing field falls back to null, which differs from the expected value, so it is
            // reported as a mismatch under its name instead of throwing.
            EXPECT_EQ(result.value(name, json()), value) << what << ": " << name;
        }
    }
}

// Each row provokes one failure and checks that three accounts of it agree: the exit status, the
// text on standard error and the error object in the end event.
TEST(JsonOutput, FailuresEndWithTheirClassTheHumanMessageAndAHint) {
    const testing_support::TempDir temp("updater-json-failures");
    struct Case {
        std::string name;
        std::vector<std::string> sim_options;  // empty: no module at all
        std::vector<std::string> args;
        // A negative value stands for any non-zero exit status, used where the row does not fix
        // the exact one.
        int status;
        std::string error_class;
    };
    const std::string missing_package = (temp.path() / "missing.tar.gz").string();
    // Rows without simulator options are complete command lines and so carry "--json" themselves;
    // for the others the loop below adds it. A row that needs a module but no fault must still
    // pass some option, which is why the package row sets a MAC: with an empty list it would run
    // with no module.
    const std::vector<Case> cases = {
        {"parser rejects an option", {}, {"--json", "--bogus", "wmac"}, 2, "input"},
        {"validation rejects a region",
         {},
         {"--json", "-p", "/dev/null", "lpwan", "--region", "XX"},
         2,
         "input"},
        {"no such port", {}, {"--json", "--ftdi", "-p", "/nonexistent/ttyUSB9", "wmac"}, 2, "port"},
        {"port gone during a read", {"--fault", "disconnect:READ_FLASH:1"}, {"smac"}, 2, "port"},
        {"port not listed", {}, {"--json", "-p", "/nonexistent/ttyUSB9", "wmac"}, 2, "port"},
        {"a read gets no answer", {"--fault", "drop:READ_FLASH:1"}, {"smac"}, -1, "connection"},
        {"module refuses a read", {"--fault", "error:READ_FLASH:1"}, {"smac"}, 1, "module"},
        {"flash keeps no write",
         {"--fault", "corrupt-flash:FLASH_DEFL_DATA:1", "--fault",
          "corrupt-flash:FLASH_DEFL_DATA:2", "--fault", "corrupt-flash:FLASH_DEFL_DATA:3"},
         {"write", "-a", "1048576", "--contents", "aGVsbG8="},
         1,
         "flash"},
        {"package cannot be opened",
         {"--mac", "24:0A:C4:00:00:01"},
         {"flash", "-t", missing_package},
         1,
         "package"},
    };
    // Counts the cases whose message contains advice of its own, so that the conditional check at
    // the end of the loop cannot quietly apply to nothing.
    int with_own_advice = 0;
    for (const Case& c : cases) {
        e2e::Outcome outcome;
        if (c.sim_options.empty()) {
            outcome = e2e::run_updater(c.args, {});
        } else {
            // A new simulator for each case, so a fault set for one row, or flash corrupted by it,
            // does not reach the next.
            e2e::ModuleSim sim("4MB", c.sim_options);
            std::vector<std::string> args = {"--json"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            outcome = sim.updater(args);
        }
        if (c.status >= 0) {
            EXPECT_EQ(outcome.status, c.status) << c.name << outcome.err;
        } else {
            EXPECT_NE(outcome.status, 0) << c.name;
        }
        expect_valid_stream(outcome.out, c.name);
        const auto events = events_of(outcome.out);
        ASSERT_FALSE(events.empty()) << c.name;
        const json& end = events.back();
        // The status inside the event must be the one the process really ended with, which also
        // covers the rows that accept any non-zero status.
        EXPECT_EQ(end.value("status", -1), outcome.status) << c.name;
        // Fatal because end is const: operator[] on a const json object with a missing key is
        // undefined behaviour, so the accesses to "error" below rely on this check.
        ASSERT_TRUE(end.contains("error")) << c.name << end;
        EXPECT_EQ(end["error"].value("class", ""), c.error_class) << c.name << end;
        // The message is the line the human output shows on standard error.
        const std::string message = end["error"].value("message", "");
        EXPECT_FALSE(message.empty()) << c.name;
        // Including the line break means the message must run to the end of a line on standard
        // error; a message cut short in the event would not match.
        EXPECT_THAT(outcome.err, HasSubstr(message + "\n")) << c.name;
        const std::string hint = end["error"].value("hint", "");
        EXPECT_FALSE(hint.empty()) << c.name;
        // Where the human message gives advice, the event gives the same advice.
        if (const std::size_t at = message.rfind("Hint: "); at != std::string::npos) {
            // Skips the six characters of "Hint: ". rfind took the last occurrence, so advice is
            // whatever follows the final marker.
            std::string own = message.substr(at + 6);
            // The hint field starts with a capital where the message goes on in lower case: "Hint:
            // check the cable" would have to appear as "Check the cable". The cast to unsigned
            // char is needed because toupper is undefined for negative char values.
            own[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(own[0])));
            EXPECT_EQ(hint, own) << c.name;
            ++with_own_advice;
        }
    }
    EXPECT_GE(with_own_advice, 2) << "no case checks a message's own hint";
}

TEST(JsonOutput, StartNamesTheCommandAlsoWhenTheChecksRefuseTheLine) {
    // No -p and no ESPPORT: the command line was read, so "start" says what was asked for.
    const e2e::Outcome no_port = e2e::run_updater({"--json", "wmac"}, {});
    EXPECT_EQ(no_port.status, 2) << no_port.err;
    expect_valid_stream(no_port.out, "no port");
    auto events = events_of(no_port.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("command", ""), "wmac") << events.front();
    // The field must be absent altogether; an empty port string would fail this check.
    EXPECT_FALSE(events.front().contains("port")) << events.front();
    // This list is not const, so a missing "error" would be inserted as null and value() would
    // then throw, failing the test with an exception.
    EXPECT_EQ(events.back()["error"].value("class", ""), "input");

    // A refused region: the port given is told too.
    const e2e::Outcome region =
        e2e::run_updater({"--json", "-p", "/dev/null", "lpwan", "--region", "XX"}, {});
    events = events_of(region.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("command", ""), "lpwan") << events.front();
    EXPECT_EQ(events.front().value("port", ""), "/dev/null") << events.front();

    // An option the command does not have: the parser refuses the line, after the command.
    const e2e::Outcome bad_option = e2e::run_updater({"--json", "wmac", "--bogus"}, {});
    EXPECT_EQ(bad_option.status, 2);
    events = events_of(bad_option.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().value("command", ""), "wmac") << events.front();

    // Without a command there is none to tell.
    events = events_of(e2e::run_updater({"--json"}, {}).out);
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(events.front().contains("command")) << events.front();
}

TEST(JsonOutput, TextForStandardOutputGoesToStandardErrorUnderJson) {
    e2e::ModuleSim sim("4MB", {"--mac", "24:0A:C4:00:00:01"});
    // -v shows the flasher library's text: on standard error, never between the events.
    const e2e::Outcome outcome = sim.updater({"--json", "-v", "wmac"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    expect_valid_stream(outcome.out, "-v wmac");
    EXPECT_THAT(outcome.err, HasSubstr("Running in FTDI mode\n"));
    EXPECT_THAT(outcome.err, HasSubstr("WMAC=240AC4000001\n"));
    EXPECT_THAT(outcome.err, HasSubstr("Stub running...\n"));

    // Help and the port list answer without a module and still frame their output.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "-h"}, std::vector<std::string>{"--json", "list"}}) {
        const e2e::Outcome quick = e2e::run_updater(args, {});
        EXPECT_EQ(quick.status, 0) << quick.err;
        expect_valid_stream(quick.out, testing::PrintToString(args));
    }
}

// Copies the events of one kind and keeps their order, so front() is still the earliest and a
// reverse search still finds the latest.
std::vector<json> events_named(const std::vector<json>& events, const std::string& name) {
    std::vector<json> found;
    std::copy_if(events.begin(), events.end(), std::back_inserter(found),
                 [&](const json& e) { return e.value("event", "") == name; });
    return found;
}

// Follows one module through a series of runs. Later steps depend on what earlier ones left in its
// flash: the second flash is skipped only because the first wrote the same image.
TEST(JsonOutput, ProgressSkippedRegionsAndTheBlankBlockWarningAreEvents) {
    const testing_support::TempDir temp("updater-json-notes");
    e2e::ModuleSim sim("4MB", {"--mac", "24:0A:C4:00:00:7E"}, 0xFF);
    const std::string app =
        write_file(temp.path() / "app.bin", std::vector<std::uint8_t>(200 * 1024, 0x3C));
    // Runs one command and applies the checks common to all of them, then returns the events for
    // closer ones. The simulator is captured by reference, so flash contents last between calls;
    // the arguments are taken by value because "--json" is inserted into them.
    auto run = [&](std::vector<std::string> args) {
        sim.reset_to_loader();
        args.insert(args.begin(), "--json");
        const e2e::Outcome outcome = sim.updater(args, 60s);
        const std::string what = testing::PrintToString(args);
        EXPECT_EQ(outcome.status, 0) << what << outcome.err;
        expect_valid_stream(outcome.out, what);
        const auto events = events_of(outcome.out);
        // Every operation that reports progress gets to its end: none stops at a step that
        // never comes (a region skipped is a "skipped" event, not an erase stuck at 0).
        std::map<std::pair<std::string, std::string>, json> last;
        for (const json& e : events_named(events, "progress")) {
            // Each event overwrites the one before it with the same phase and target, which leaves
            // the last step of every operation. If a run repeats a phase on the same target, only
            // the final pass is looked at.
            last[{e.value("phase", ""), e.value("target", "")}] = e;
        }
        for (const auto& [operation, e] : last) {
            // Progress that ends at, say, done 3 of total 4 fails here. Both keys can be read
            // without a check for presence because the validator refuses progress without its
            // total.
            EXPECT_EQ(e["done"], e["total"]) << what << ": " << e;
        }
        // Index 1 is the command, since "--json" was inserted at index 0.
        if (args[1] == "flash") {
            // Each result of a flash says what it is about.
            for (const json& e : events_named(events, "result")) {
                EXPECT_TRUE(e.contains("target") || e.contains("boot_partition"))
                    << what << ": " << e;
            }
        }
        return events;
    };

    const auto first = run({"flash", "-f", app, "-p", "ota_0"});
    // Looks for the result that carries an address, since a flash may report several results. The
    // iterator points into "first", which therefore has to outlive it.
    const auto written = std::find_if(first.begin(), first.end(), [](const json& e) {
        return e.value("event", "") == "result" && e.contains("address");
    });
    ASSERT_NE(written, first.end());
    EXPECT_EQ(written->value("target", ""), "ota_0") << *written;
    const auto progress = events_named(first, "progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().value("target", ""), "ota_0");
    EXPECT_EQ(progress.front().value("phase", ""), "write");
    // The last step of the image's write is told, with all its bytes.
    const auto last_ota = std::find_if(progress.rbegin(), progress.rend(), [](const json& e) {
        return e.value("target", "") == "ota_0" && e.value("phase", "") == "write";
    });
    ASSERT_NE(last_ota, progress.rend());
    EXPECT_EQ((*last_ota)["done"], (*last_ota)["total"]);

    // The same image again: the module holds it already.
    const auto again = run({"flash", "-f", app, "-p", "ota_0"});
    const auto skipped = events_named(again, "skipped");
    ASSERT_FALSE(skipped.empty());
    EXPECT_THAT(skipped.front().value("message", ""), HasSubstr("already on the module"));

    // A package whose erase finds its region blank already: skipped, with no erase progress.
    const fs::path package = temp.path() / "erase.tar";
    // The image is 4096 bytes of 0x11, unlike the 0x3C bytes already in ota_0, so the write still
    // has work to do while the erase of nvs has none.
    write_file(package,
               testing_support::build_package(
                   {testing_support::PackageMember::text(
                        "script_4MB", R"({"version": "1.0.0", "script": [["e", "nvs", ""], )"
                                      R"(["w", "ota_0", )"
                                      R"("app.bin"]]})"),
                    testing_support::PackageMember::bytes("app.bin",
                                                          std::vector<std::uint8_t>(4096, 0x11))}));
    const auto erased = run({"flash", "-t", package.string()});
    const auto skipped_erase = events_named(erased, "skipped");
    // Without this the loop below would also pass for a run that said nothing at all about the
    // erase.
    ASSERT_FALSE(skipped_erase.empty());
    for (const json& e : events_named(erased, "progress")) {
        EXPECT_FALSE(e.value("phase", "") == "erase" && e.value("target", "") == "nvs") << e;
    }

    // A block saved on this computer, then the flash erased: reading the blank block warns and
    // names the saved copy.
    run({"lpwan", "--region", "EU868"});
    run({"lpwan", "--region", "US915"});
    run({"erase_all"});
    const auto shown = run({"lpwan"});
    const auto warnings = events_named(shown, "warning");
    // Exactly one warning is expected, so a second, unrelated one fails the test as well; being
    // fatal, the check also guards front().
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings.front().value("message", ""), HasSubstr("configuration block is blank"));
    // The saved copy is found by module: its name contains the MAC the simulator was given,
    // 24:0A:C4:00:00:7E without the colons.
    EXPECT_THAT(warnings.front().value("journal", ""), HasSubstr("240AC400007E"));
}

// Starts a flash in the background, waits until image data is on its way, sends SIGINT and then
// checks that the stream is still complete and valid, with the interruption as its error.
TEST(JsonOutput, AnInterruptedFlashEndsWithTheInterruptedClass) {
    const testing_support::TempDir temp("updater-json-sigint");
    const fs::path& work = temp.path();
    const fs::path log = work / "sim.log";
    // Real line and flash timing, so that the image takes seconds to write.
    e2e::ModuleSim sim("4MB", {"--timing", "real", "--log", log.string()});
    ASSERT_FALSE(sim.port().empty());
    // 512 KiB of random bytes hardly compress. The image is sent deflated, so a uniform one would
    // shrink to very little and the write could be over before the signal arrives. The fixed seed
    // gives the same image on each run.
    std::vector<std::uint8_t> image(512 * 1024);
    std::mt19937 random(7);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(random());
    }
    const std::string app = write_file(work / "app.bin", image);

    // The command line is put together here, and the process started directly, because the test
    // needs its pid while it is still running.
    std::vector<std::string> argv = {UPDATER_BINARY, "--json", "--ftdi", "-p", sim.port(),
                                     "flash",        "-f",     app,      "-p", "ota_0"};
    // An environment with no variables: just the null pointer that ends the list.
    char* no_env[] = {nullptr};
    const pid_t pid =
        e2e::spawn_to_files(argv, (work / "out").string(), (work / "err").string(), no_env);
    // Must stay fatal and ahead of kill(): with pid 0, kill() would send SIGINT to the test's own
    // process group.
    ASSERT_NE(pid, 0);
    // Reads the whole log anew on each call, since the simulator is still adding to it while the
    // loop below polls.
    auto log_text = [&] {
        auto bytes = e2e::read_file(log);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // Seeing the first data command shows that writing has begun, which the expected "Interrupted
    // while writing" depends on. After 60 seconds the loop gives up and the signal is sent
    // regardless, so a flash that never started shows up in the checks that follow rather than as
    // a hang.
    while (log_text().find("FLASH_DEFL_DATA") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGINT);
    // 130 is the shell convention for a process ended by SIGINT: 128 + 2.
    EXPECT_EQ(e2e::wait_for_exit(pid, 10s), 130);

    // Read only after the process has ended, so its last event, the one this test is about, is in
    // the file.
    auto out_bytes = e2e::read_file(work / "out");
    const std::string out(out_bytes.begin(), out_bytes.end());
    expect_valid_stream(out, "interrupted flash");
    const auto events = events_of(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("status", -1), 130);
    EXPECT_EQ(events.back()["error"].value("class", ""), "interrupted") << events.back();
    EXPECT_THAT(events.back()["error"].value("message", ""),
                HasSubstr("Interrupted while writing"));
    sim.stop();
}

}  // namespace

namespace {

// Several ports: the validator must hold a schema 2 stream to its form as well.
TEST(JsonOutput, TheValidatorHoldsSeveralPortStreamsToTheirForm) {
    // dump() without an indent writes the object on one line, which the line-based format needs;
    // these helpers compose streams by joining such lines.
    const auto line = [](const json& event) { return event.dump() + "\n"; };
    const auto start = [&](const std::string& port, double t) {
        return line(
            {{"event", "start"}, {"t", t}, {"port", port}, {"schema", 2}, {"version", "1"}});
    };
    const auto end = [&](const std::string& port, double t, int status) {
        json e = {{"event", "end"}, {"t", t}, {"port", port}, {"status", status}};
        // A failing end has to carry an error object or the validator would refuse it for that
        // reason, hiding the fault a case is meant to show.
        if (status != 0) {
            e["error"] = {{"class", "port"}, {"message", "m"}, {"hint", "h"}};
        }
        return line(e);
    };
    // The counts and the status are passed independently, so a case can make them contradict the
    // end events. The fixed time of 2 is later than the events placed before it, which keeps the
    // times in order.
    const auto summary = [&](int ok, int failed, int status, bool rerun, int duplicate_mac = 0,
                             int not_recorded = 0) {
        json e = {{"event", "summary"},
                  {"t", 2},
                  {"schema", 2},
                  {"ok", ok},
                  {"failed", failed},
                  {"interrupted", 0},
                  {"duplicate_mac", duplicate_mac},
                  {"not_recorded", not_recorded},
                  {"status", status}};
        // The field is left out when no rerun is wanted, because its presence is itself part of
        // what the validator checks.
        if (rerun) {
            e["rerun"] = "updater -p b wmac";
        }
        return line(e);
    };
    // Separate from end() because this ending has an "outcome" as well, which moves the module
    // from the failed count to the duplicate_mac count.
    const auto duplicate_end = [&](const std::string& port, double t) {
        return line({{"event", "end"},
                     {"t", t},
                     {"port", port},
                     {"status", 1},
                     {"outcome", "duplicate-mac"},
                     {"error", {{"class", "module"}, {"message", "m"}, {"hint", "h"}}}});
    };
    // Interleaved modules, each from its own start to its own end.
    const std::string good = start("a", 0) + start("b", 0.1) + end("b", 0.5, 2) + end("a", 0.6, 0) +
                             summary(1, 1, 2, true);
    ASSERT_EQ(validate_stream(good).status, 0) << validate_stream(good).err;
    // A run refused before it touched a port: start and end have no port, all counts are 0, and
    // although the status is 2 there is no rerun to offer.
    const std::string refused_early =
        line({{"event", "start"}, {"t", 0}, {"schema", 2}, {"version", "1"}}) +
        line({{"event", "end"},
              {"t", 0},
              {"status", 2},
              {"error", {{"class", "input"}, {"message", "m"}, {"hint", "h"}}}}) +
        summary(0, 0, 2, false);
    ASSERT_EQ(validate_stream(refused_early).status, 0) << validate_stream(refused_early).err;
    // A module left out for its MAC is counted on its own and is rerun; a module done but not
    // on record makes the run fail without a rerun.
    const std::string cloned = start("a", 0) + start("b", 0) + end("a", 1, 0) +
                               duplicate_end("b", 1) + summary(1, 0, 1, true, 1);
    EXPECT_EQ(validate_stream(cloned).status, 0) << validate_stream(cloned).err;
    // The module ends with 0 and counts as ok, yet not_recorded 1 raises the status of the whole
    // run to 1.
    const std::string unrecorded = start("a", 0) + end("a", 1, 0) + summary(1, 0, 1, false, 0, 1);
    EXPECT_EQ(validate_stream(unrecorded).status, 0) << validate_stream(unrecorded).err;

    // Most cases keep the rest of the stream consistent so that one fault stands alone. "More not
    // on record than ok", for instance, has the right failed count, status and rerun, but claims 1
    // module not on record with 0 ok.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"no summary", start("a", 0) + end("a", 1, 0)},
        {"a module without its end",
         start("a", 0) + start("b", 0) + end("a", 1, 0) + summary(1, 0, 0, false)},
        {"counts that do not fit", start("a", 0) + end("a", 1, 2) + summary(1, 0, 0, false)},
        {"a failure without rerun", start("a", 0) + end("a", 1, 2) + summary(0, 1, 2, false)},
        {"a duplicate MAC counted as failed",
         start("a", 0) + duplicate_end("a", 1) + summary(0, 1, 1, true)},
        {"a module not on record and status 0",
         start("a", 0) + end("a", 1, 0) + summary(1, 0, 0, false, 0, 1)},
        {"more not on record than ok",
         start("a", 0) + end("a", 1, 2) + summary(0, 1, 2, true, 0, 1)},
        {"an event without its port",
         start("a", 0) + line({{"event", "result"}, {"t", 0.5}, {"wmac", "240AC4000001"}}) +
             end("a", 1, 0) + summary(1, 0, 0, false)},
        {"a summary of schema 1", start("a", 0) + end("a", 1, 0) +
                                      line({{"event", "summary"},
                                            {"t", 2},
                                            {"schema", 1},
                                            {"ok", 1},
                                            {"failed", 0},
                                            {"interrupted", 0},
                                            {"status", 0}})},
    };
    for (const auto& [name, stream] : refused) {
        EXPECT_EQ(validate_stream(stream).status, 1) << name;
    }
}

// Runs one command on two simulators and a port that does not exist, and checks that the failing
// port neither stops the others nor gets lost in the summary.
TEST(JsonOutput, SeveralPortsWriteSchemaTwoWithThePortOnEveryEvent) {
    const testing_support::TempDir temp("updater-json-ports");
    e2e::ModuleSim first("4MB", {"--mac", "24:0A:C4:00:00:71"});
    e2e::ModuleSim second("4MB", {"--mac", "24:0A:C4:00:00:72"});
    // A path inside the fresh temporary directory that nothing creates, so opening it as a port
    // must fail.
    const std::string missing = (temp.path() / "gone").string();
    const e2e::Outcome outcome = e2e::run_updater(
        {"--json", "--ftdi", "-p", first.port() + "," + second.port() + "," + missing, "chip_id"},
        {}, 60s);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    expect_valid_stream(outcome.out, "chip_id on three ports");

    const auto events = events_of(outcome.out);
    ASSERT_FALSE(events.empty());
    std::map<std::string, std::vector<json>> by_port;
    // Stops before the last event, which is the summary and belongs to no single port. Events of
    // different ports may be interleaved, so they are sorted by port before any is checked; within
    // a port their order is kept.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        ASSERT_TRUE(events[i].contains("port")) << events[i];
        by_port[events[i]["port"].get<std::string>()].push_back(events[i]);
    }
    // Fatal because at() below throws for a port that has no events.
    ASSERT_EQ(by_port.size(), 3u);
    EXPECT_EQ(by_port.at(first.port()).front().value("schema", 0), 2);
    EXPECT_EQ(results_of(by_port.at(second.port())).value("chip_id", ""),
              "ESP32-D0WD-V3 (revision v3.0)");
    EXPECT_EQ(by_port.at(missing).back().value("status", 0), 2);
    const json& summary = events.back();
    EXPECT_EQ(summary.value("event", ""), "summary");
    EXPECT_EQ(summary.value("ok", -1), 2);
    EXPECT_EQ(summary.value("failed", -1), 1);
    EXPECT_EQ(summary.value("status", -1), 2);
    // The rerun repeats the options and the command but names only the port that failed, so the
    // two finished modules are not handled again.
    EXPECT_EQ(summary.value("rerun", ""), "updater --json --ftdi -p " + missing + " chip_id");

    // Refused before any port: one start/end pair without a port, then the summary.
    const e2e::Outcome refused = e2e::run_updater(
        {"--json", "--ftdi", "-p", first.port() + "," + second.port(), "cb", "-f", "one.cb"}, {},
        30s);
    EXPECT_EQ(refused.status, 2);
    expect_valid_stream(refused.out, "a refused run on two ports");
    const auto refused_events = events_of(refused.out);
    // Start, end and summary, exactly. The size is checked fatally because the events are read by
    // index from here on.
    ASSERT_EQ(refused_events.size(), 3u) << refused.out;
    EXPECT_FALSE(refused_events[0].contains("port"));
    EXPECT_EQ(refused_events[1]["error"].value("class", ""), "input");
    EXPECT_EQ(refused_events[2].value("event", ""), "summary");
}

}  // namespace

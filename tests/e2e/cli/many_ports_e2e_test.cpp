// One command on several virtual modules at once, through the built updater: every line prefixed
// by its port, file names per module, a failing port that leaves the others be, the same module
// on two ports, the refusals before any port is opened, and the --record lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/module_sim.h"
#include "e2e/test_data.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::lines_of;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Modules with MACs 24:0A:C4:00:00:<first>, <first + 1>, ...
std::vector<std::unique_ptr<e2e::ModuleSim>> modules(int count, int first = 1) {
    std::vector<std::unique_ptr<e2e::ModuleSim>> sims;
    for (int i = 0; i < count; ++i) {
        char mac[32];
        // The last byte is printed as two hex digits, so first + i must stay within 0xFF: first
        // 0x21 and i 2 give 24:0A:C4:00:00:23.
        std::snprintf(mac, sizeof mac, "24:0A:C4:00:00:%02X", first + i);
        sims.push_back(
            std::make_unique<e2e::ModuleSim>("4MB", std::vector<std::string>{"--mac", mac}));
    }
    // The vector owns the modules, so a caller has to keep it for as long as it uses their ports.
    return sims;
}

std::string port_list(const std::vector<std::unique_ptr<e2e::ModuleSim>>& sims) {
    std::string list;
    // Builds the comma form that one -p accepts. The comma goes before each port but the first, so
    // there is none at the end, and no modules give an empty text.
    for (const auto& sim : sims) {
        list += (list.empty() ? "" : ",") + sim->port();
    }
    return list;
}

TEST(ManyPortsE2e, WmacOnThreeModulesPrefixesEveryLineWithItsPort) {
    const auto sims = modules(3, 0x21);
    // Two ports share one -p and the third has its own, so both ways of naming several ports are
    // covered in one run.
    const e2e::Outcome outcome = e2e::run_updater(
        {"--ftdi", "-p", sims[0]->port() + "," + sims[1]->port(), "-p", sims[2]->port(), "wmac"},
        {}, 60s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The modules may finish in any order, so the results are gathered in a set and compared
    // without regard to it.
    std::set<std::string> results;
    for (const std::string& line : lines_of(outcome.out)) {
        // Whole lines of one module each.
        ASSERT_THAT(line, StartsWith("[/dev/")) << outcome.out;
        if (line.find("WMAC=") != std::string::npos) {
            results.insert(line);
        }
    }
    EXPECT_EQ(results, (std::set<std::string>{"[" + sims[0]->port() + "] WMAC=240AC4000021",
                                              "[" + sims[1]->port() + "] WMAC=240AC4000022",
                                              "[" + sims[2]->port() + "] WMAC=240AC4000023"}));
    for (const auto& sim : sims) {
        EXPECT_THAT(outcome.out, HasSubstr("[" + sim->port() + "] Running in FTDI mode\n"));
    }
    EXPECT_THAT(outcome.err, HasSubstr("3 ok, 0 failed\n"));
    // The line that offers a rerun contains "again" and has no place when every port succeeded.
    EXPECT_THAT(outcome.err, Not(HasSubstr("again")));
}

TEST(ManyPortsE2e, AFailingPortLeavesTheOthersBeAndTheRerunLineNamesItAlone) {
    const testing_support::TempDir temp("updater-many-fail");
    const auto sims = modules(2, 0x31);
    // Nothing creates this path inside the fresh folder, so opening it as a port must fail.
    const std::string missing = (temp.path() / "no-such-port").string();
    const std::string names = (temp.path() / "{MAC}-{PORT}.cb").string();
    const std::string record = (temp.path() / "line.jsonl").string();
    const std::vector<std::string> args = {
        "--ftdi", "--record", record, "-p", port_list(sims) + "," + missing,
        "cb",     "-b",       "-f",   names};
    const e2e::Outcome outcome = e2e::run_updater(args, {}, 60s);
    // No programmer on the missing port: 2, the most serious status.
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("[" + missing + "] Exception: "));
    EXPECT_THAT(outcome.err, HasSubstr("2 ok, 1 failed\n"));
    for (const auto& sim : sims) {
        // Each module's block in a file named by its MAC and its port.
        const std::string mac = sim == sims[0] ? "240AC4000031" : "240AC4000032";
        // substr(9) drops "/dev/pts/", and the slashes of the port become underscores in the file
        // name. Port /dev/pts/7 of the first module gives 240AC4000031-_dev_pts_7.cb.
        const fs::path file =
            temp.path() / (mac + "-" + std::string("_dev_pts_") + sim->port().substr(9) + ".cb");
        EXPECT_TRUE(fs::exists(file)) << file;
    }

    // The rerun line, run as the shell would, reaches the missing port only.
    const std::string marker = "To run the command again on those that did not succeed: ";
    const std::size_t at = outcome.err.find(marker);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    // Takes the text between the marker and the end of its line. The length is counted from the
    // end of the marker, hence both the marker's position and its size are subtracted.
    const std::string rerun =
        outcome.err.substr(at + marker.size(), outcome.err.find('\n', at) - at - marker.size());
    // The three ports shrink to the missing one while the other options stay. The file name is
    // still the pattern with its placeholders, not a name already expanded for some module, and it
    // is quoted because of the braces.
    EXPECT_EQ(rerun,
              "updater --ftdi --record " + record + " -p " + missing + " cb -b -f '" + names + "'");

    std::ifstream in(record);
    // Keyed by port, so the checks below do not depend on which module was recorded first.
    std::map<std::string, json> lines;
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        lines[j.at("port").get<std::string>()] = j;
    }
    // The failed port has a line too. The test stops on a wrong count, since the lookups that
    // follow would throw for a port that is absent.
    ASSERT_EQ(lines.size(), 3u);
    const json& good = lines.at(sims[0]->port());
    EXPECT_EQ(good.at("mac"), "240AC4000031");
    EXPECT_EQ(good.at("chip"), "ESP32-D0WD-V3 (revision v3.0)");
    // The size is a number of bytes, 4 * 1024 * 1024, not the text "4MB".
    EXPECT_EQ(good.at("flash_size"), 4194304);
    EXPECT_EQ(good.at("command"), "cb");
    EXPECT_EQ(good.at("outcome"), "ok");
    // at() throws when a key is missing, so these checks ask for a key that is present and holds
    // null, not for one left out.
    EXPECT_TRUE(good.at("error_class").is_null());
    EXPECT_TRUE(good.at("package").is_null());
    // The expression must match the whole text, such as 2000-01-02T03:04:05Z: whole seconds, with
    // the Z of UTC at the end.
    EXPECT_THAT(good.at("time").get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    const json& bad = lines.at(missing);
    EXPECT_EQ(bad.at("outcome"), "failed");
    EXPECT_EQ(bad.at("error_class"), "port");
    // The port never opened, so no module could tell its address.
    EXPECT_TRUE(bad.at("mac").is_null());
}

// Two modules with one MAC (cloned boards): the second to find out leaves programming mode,
// is told apart in the summary and the record, and the rerun line, which names it alone,
// works on it.
TEST(ManyPortsE2e, TwoModulesWithOneMacLeaveTheSecondOutAndItsRerunWorks) {
    const testing_support::TempDir temp("updater-cloned");
    e2e::ModuleSim first("4MB", {"--mac", "24:0A:C4:00:00:41"});
    e2e::ModuleSim second("4MB", {"--mac", "24:0A:C4:00:00:41"});
    const std::string record = (temp.path() / "line.jsonl").string();
    const e2e::Outcome outcome = e2e::run_updater(
        {"-v", "--ftdi", "--record", record, "-p", first.port() + "," + second.port(), "chip_id"},
        {}, 60s);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr("1 ok, 0 failed, 1 with a duplicate MAC\n"));
    // Whichever found out second names the other.
    const std::string clash = " reaches a module with the MAC 240AC4000041 of the module on ";
    const bool second_lost =
        outcome.err.find("[" + second.port() + "] Exception: " + second.port() + clash +
                         first.port()) != std::string::npos;
    const bool first_lost = outcome.err.find("[" + first.port() + "] Exception: " + first.port() +
                                             clash + second.port()) != std::string::npos;
    ASSERT_TRUE(first_lost != second_lost) << outcome.err;
    const std::string& lost = first_lost ? first.port() : second.port();
    const std::string& kept = first_lost ? second.port() : first.port();
    // The module left out is no longer in programming mode.
    EXPECT_THAT(outcome.out, HasSubstr("[" + lost + "] Hard resetting via RTS pin..."));
    EXPECT_THAT(outcome.out, Not(HasSubstr("[" + lost + "] ESP32-D0WD")));

    std::map<std::string, std::string> outcomes;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        outcomes[j.at("port").get<std::string>()] = j.at("outcome").get<std::string>();
    }
    EXPECT_EQ(outcomes,
              (std::map<std::string, std::string>{{kept, "ok"}, {lost, "duplicate-mac"}}));

    const std::string marker = "To run the command again on those that did not succeed: ";
    const std::size_t at = outcome.err.find(marker);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    const std::string rerun =
        outcome.err.substr(at + marker.size(), outcome.err.find('\n', at) - at - marker.size());
    ASSERT_EQ(rerun, "updater -v --ftdi --record " + record + " -p " + lost + " chip_id");
    (first_lost ? first : second).reset_to_loader();
    const e2e::Outcome again =
        e2e::run_updater({"-v", "--ftdi", "--record", record, "-p", lost, "chip_id"}, {}, 60s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("ESP32-D0WD-V3 (revision v3.0)"));
}

// Modules that are done stay done when their record line cannot be written: the summary says
// so, the run fails, and no rerun line would work on them again.
TEST(ManyPortsE2e, ModulesDoneButNotRecordedAreNoRerunAndTheRunFails) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full: no file that opens but cannot be written";
    }
    const auto sims = modules(2, 0x45);
    const e2e::Outcome outcome = e2e::run_updater(
        {"--ftdi", "--record", "/dev/full", "-p", port_list(sims), "wmac"}, {}, 60s);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("WMAC=240AC4000045"));
    EXPECT_THAT(outcome.out, HasSubstr("WMAC=240AC4000046"));
    EXPECT_THAT(outcome.err, HasSubstr("2 ok, 0 failed\nDone but not recorded in /dev/full: " +
                                       sims[0]->port() + ", " + sims[1]->port() + "\n"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("To run the command again")));
}

TEST(ManyPortsE2e, RefusalsComeBeforeAnyPortIsOpened) {
    const testing_support::TempDir temp("updater-many-refusals");
    std::vector<std::unique_ptr<e2e::ModuleSim>> sims;
    std::vector<fs::path> logs;
    for (int i = 0; i < 2; ++i) {
        logs.push_back(temp.path() / ("sim" + std::to_string(i) + ".log"));
        sims.push_back(std::make_unique<e2e::ModuleSim>(
            "4MB", std::vector<std::string>{"--mac", "24:0A:C4:00:00:5" + std::to_string(i),
                                            "--log", logs.back().string()}));
    }
    struct Case {
        std::vector<std::string> command;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"cb", "-r", "-f", "one.cb"}, "each module is restored from its own file"},
        {{"sigfox", "--id", "0A1B2C3D"}, "belong to one device"},
        {{"write", "-a", "4096", "--contents", "aGVsbG8="}, "give one port with -p"},
    };
    // Each refusal is on record: one input-error line for every port the command line named.
    const std::string record = (temp.path() / "line.jsonl").string();
    const auto record_lines = [&] {
        std::vector<json> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(json::parse(line));
        }
        fs::remove(record);
        return lines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        std::vector<std::string> args = {"--ftdi", "--record", record, "-p", port_list(sims)};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const e2e::Outcome outcome = e2e::run_updater(args, {}, 30s);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_THAT(outcome.err, HasSubstr(c.message));
        EXPECT_EQ(outcome.out, "");
        const std::vector<json> lines = record_lines();
        ASSERT_EQ(lines.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(lines[i].at("port"), sims[i]->port());
            EXPECT_EQ(lines[i].at("outcome"), "input-error");
            EXPECT_EQ(lines[i].at("command"), c.command.front());
        }
    }
    // --all-ports refused before it matched any port: one line without a port.
    const e2e::Outcome unmatched =
        e2e::run_updater({"--ftdi", "--record", record, "--all-ports", "wmac"}, {}, 30s);
    EXPECT_EQ(unmatched.status, 2);
    const std::vector<json> unmatched_lines = record_lines();
    ASSERT_EQ(unmatched_lines.size(), 1u);
    EXPECT_TRUE(unmatched_lines[0].at("port").is_null()) << unmatched_lines[0];
    EXPECT_EQ(unmatched_lines[0].at("outcome"), "input-error");

    // A record file that cannot be written is found out before any module is worked on, and
    // said once, with one port or several.
    const std::string unwritable = (temp.path() / "no-folder" / "line.jsonl").string();
    for (const std::string& ports : {port_list(sims), sims[0]->port()}) {
        const e2e::Outcome unrecorded =
            e2e::run_updater({"--ftdi", "--record", unwritable, "-p", ports, "wmac"}, {}, 30s);
        EXPECT_EQ(unrecorded.status, 2);
        EXPECT_EQ(unrecorded.err,
                  "--record: Cannot open " + unwritable + ": No such file or directory\n");
        EXPECT_EQ(unrecorded.out, "");
    }
    // Nothing reached the modules: their logs hold only their start in the loader.
    for (const fs::path& log : logs) {
        std::ifstream in(log);
        const std::string commands{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(commands, "RESET download\n") << log;
    }
    // The same log does show a command once a run reaches the module.
    EXPECT_EQ(sims[0]->updater({"wmac"}).status, 0);
    std::ifstream in(logs[0]);
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(in), {}), HasSubstr("SYNC"));
}

TEST(ManyPortsE2e, OnePortExpandsThePlaceholdersAndRecordsThePackageDigest) {
    const testing_support::TempDir temp("updater-one-record");
    e2e::ModuleSim sim("4MB", {"--mac", "24:0A:C4:00:00:61"}, 0xFF);
    // The space in the name shows that the record keeps the path as it was given.
    const fs::path package = temp.path() / "line v1.tar";
    // A package with a single step, which writes app.bin to ota_0. The 8192 bytes of 0x11 fill two
    // sectors of 4096.
    const auto tar = testing_support::build_package(
        {testing_support::PackageMember::text(
             "script_4MB", R"({"version": "1.0.0", "script": [["w", "ota_0", "app.bin"]]})"),
         testing_support::PackageMember::bytes("app.bin", std::vector<std::uint8_t>(8192, 0x11))});
    // The stream is a temporary that is destroyed at the end of this statement, so the package is
    // flushed and closed before the updater reads it.
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(tar.data()), static_cast<std::streamsize>(tar.size()));
    const std::string record = (temp.path() / "line.jsonl").string();

    // Both runs in this test name the same record file, and the second must add its line after the
    // first rather than replace it.
    const e2e::Outcome flashed =
        sim.updater({"--record", record, "flash", "-t", package.string()}, 60s);
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    // One port: the output is what it always was, without prefixes or a summary.
    EXPECT_THAT(flashed.out, StartsWith("Running in FTDI mode\n"));
    EXPECT_THAT(flashed.err, Not(HasSubstr(" ok, ")));

    // The flash run took the module out of its loader, and the next command has to find it there
    // again.
    sim.reset_to_loader();
    const e2e::Outcome saved = sim.updater(
        {"--record", record, "cb", "-b", "-f", (temp.path() / "{MAC}-{PORT}.cb").string()});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(fs::exists(temp.path() / ("240AC4000061-_dev_pts_" + sim.port().substr(9) + ".cb")))
        << saved.out;

    // The digest is computed by a separate program, so the recorded value is not checked against
    // the updater's own arithmetic. sha256sum prints 64 hex digits before the file name, which is
    // why only those are compared below.
    const e2e::Outcome digest = e2e::run_program("/usr/bin/sha256sum", {package.string()}, {});
    ASSERT_EQ(digest.status, 0);
    std::ifstream in(record);
    // Both lines have the same port, so they are kept in file order and told apart by position:
    // flash first, then cb.
    std::vector<json> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("command"), "flash");
    EXPECT_EQ(lines[0].at("package"), package.string());
    EXPECT_EQ(lines[0].at("package_sha256"), digest.out.substr(0, 64));
    EXPECT_EQ(lines[0].at("mac"), "240AC4000061");
    EXPECT_EQ(lines[0].at("outcome"), "ok");
    EXPECT_EQ(lines[1].at("command"), "cb");
    // A backup involves no package, so its digest is null.
    EXPECT_TRUE(lines[1].at("package_sha256").is_null());
}

TEST(ManyPortsE2e, OnATerminalEachPortHasOneLiveRowAndErrorsFollowTheRows) {
    if (!fs::exists("/usr/bin/script")) {
        GTEST_SKIP() << "script (util-linux) is missing: no terminal to run in";
    }
    const testing_support::TempDir temp("updater-many-tty");
    const auto sims = modules(2, 0x81);
    const std::string missing = (temp.path() / "unplugged").string();
    // script takes the command as one text and hands it to a shell, so each word is quoted
    // separately before the words are joined.
    std::string command = e2e::shell_word(UPDATER_BINARY);
    for (const std::string& arg : {std::string("--ftdi"), std::string("-p"),
                                   port_list(sims) + "," + missing, std::string("wmac")}) {
        command += " " + e2e::shell_word(arg);
    }
    // script runs the command on a pseudo-terminal of its own: standard output and error are a
    // terminal there.
    const e2e::Outcome outcome = e2e::run_program(
        "/usr/bin/script", {"-qec", command, "/dev/null"},
        {{"PATH", "/usr/bin:/bin"}, {"XDG_STATE_HOME", e2e::test_state_home()}}, 60s);
    ASSERT_EQ(outcome.status, 2) << outcome.out << outcome.err;
    const std::string& shown = outcome.out;
    // The rows are redrawn in place: the cursor goes back up over them.
    const std::string redraw = "\x1b[3A\r\x1b[J";
    // Searching from the end finds the final drawing; earlier ones may show modules still at work.
    const std::size_t last_redraw = shown.rfind(redraw);
    ASSERT_NE(last_redraw, std::string::npos) << shown;
    // The last drawing: one row per port, in the order given, then the errors in full, then the
    // summary.
    std::vector<std::string> lines;
    std::istringstream in(shown.substr(last_redraw + redraw.size()));
    // A terminal turns each line end into "\r\n", so the carriage returns go first. Only then is
    // the three-character "\x1b[K", which clears the rest of the row, at the end of the text where
    // it can be cut off.
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r')) {
            line.pop_back();
        }
        if (line.ends_with("\x1b[K")) {
            line.resize(line.size() - 3);
        }
        lines.push_back(line);
    }
    // Three rows, at least one line of error and the summary. The test stops if there are fewer,
    // because the lines are indexed below.
    ASSERT_GE(lines.size(), 5u) << shown;
    // The expression has to match the entire row; only the number of spaces between the port and
    // the address is left open.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(sims[0]->port() + " +240AC4000081  done"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(sims[1]->port() + " +240AC4000082  done"));
    EXPECT_THAT(lines[2], StartsWith(missing));
    // Only the start of the message is asked of the row; the line after the rows must carry it in
    // full.
    EXPECT_THAT(lines[2], HasSubstr("Exception: Co"));
    EXPECT_THAT(lines[3],
                StartsWith("[" + missing + "] Exception: Could not open serial port " + missing));
    EXPECT_THAT(shown.substr(last_redraw), HasSubstr("2 ok, 1 failed"));
    // The results came as whole lines above the rows; no progress lines are written there.
    EXPECT_THAT(shown, HasSubstr("[" + sims[0]->port() + "] WMAC=240AC4000081"));
    EXPECT_THAT(shown, Not(HasSubstr("] read ")));
}

}  // namespace

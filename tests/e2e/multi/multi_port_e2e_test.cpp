// One command on several modules at once, against several esp32sim processes: a module that
// fails (its power cut in the middle of a write, or a module that never answers) ends its own
// run while the others finish with exactly the flash a run on one module leaves; the summary's
// rerun line completes the failed one; the --json stream (schema 2) and the --record file tell
// each module apart; on a terminal every port keeps one row; and what cannot be asked of several
// modules at once is refused before any module is reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/json_stream.h"
#include "e2e/module_sim.h"
#include "e2e/subprocess.h"
#include "e2e/test_data.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using e2e::lines_of;
using e2e::noise;
using e2e::shell_word;
using e2e::validate_stream;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::PackageMember;

constexpr std::size_t NVS = 0x9000;

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string mac_text(int index) {
    return "24:0A:C4:00:26:0" + std::to_string(index);
}
std::string wmac_of(int index) {
    return "240AC400260" + std::to_string(index);
}

// A package of an application that does not compress (so that its write takes many data
// blocks) for ota_0, and a small image for the file-system partition.
Bytes package_bytes() {
    return testing_support::build_package(
        {PackageMember::text("script_4MB", R"({"version": "2.6.0", "script": [)"
                                           R"(["e", "nvs", ""], ["w", "ota_0", "app.bin"], )"
                                           R"(["w", "fs", "fs.bin"]]})"),
         PackageMember::bytes("app.bin", noise(200 * 1024, 26)),
         PackageMember::bytes("fs.bin", noise(20 * 1024, 27))});
}

// Several modules, each its own esp32sim with its own MAC, its port a fixed symbolic link (a
// power cut replaces a module's pseudo-terminal; the link follows it, as a udev name follows a
// re-plugged adapter), its own command log. The updater runs in FTDI mode.
class Modules {
  public:
    // `extra[i]` are more esp32sim options for module i; `macs[i]` its MAC (default: distinct).
    explicit Modules(int count, std::map<int, std::vector<std::string>> extra = {},
                     std::map<int, std::string> macs = {}) {
        for (int i = 0; i < count; ++i) {
            const fs::path link = dir_ / ("ttyMOD" + std::to_string(i));
            const fs::path log = dir_ / ("module" + std::to_string(i) + ".log");
            std::vector<std::string> options = {"--mac",  macs.count(i) ? macs[i] : mac_text(i),
                                                "--link", link.string(),
                                                "--log",  log.string()};
            options.insert(options.end(), extra[i].begin(), extra[i].end());
            sims_.push_back(std::make_unique<e2e::ModuleSim>("4MB", options));
            links_.push_back(link.string());
            logs_.push_back(log);
        }
    }

    const std::string& port(int i) const { return links_.at(static_cast<std::size_t>(i)); }
    e2e::ModuleSim& sim(int i) { return *sims_.at(static_cast<std::size_t>(i)); }
    Bytes flash(int i) const { return sims_.at(static_cast<std::size_t>(i))->flash(); }
    std::string log(int i) const {
        std::ifstream in(logs_.at(static_cast<std::size_t>(i)));
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    const fs::path& dir() const { return dir_.path(); }
    const std::string& state() const { return state_; }

    // "--ftdi -p A -p B ..." for every module.
    std::vector<std::string> every_port() const {
        std::vector<std::string> args = {"--ftdi"};
        for (const auto& link : links_) {
            args.insert(args.end(), {"-p", link});
        }
        return args;
    }

    e2e::Outcome updater(const std::vector<std::string>& args,
                         std::chrono::seconds deadline = 60s) const {
        return e2e::run_updater(args, {{"XDG_STATE_HOME", state_}}, deadline);
    }

    // A command line as a shell reads it, with the built updater first on the PATH.
    e2e::Outcome shell(const std::string& line, std::chrono::seconds deadline = 60s) const {
        const std::string bin = fs::path(UPDATER_BINARY).parent_path().string();
        return e2e::run_program("/bin/sh", {"-c", line},
                                {{"PATH", bin + ":/usr/bin:/bin"}, {"XDG_STATE_HOME", state_}},
                                deadline);
    }

  private:
    testing_support::TempDir dir_{"updater-many"};
    std::string state_ = (dir_.path() / "state").string();
    std::vector<std::unique_ptr<e2e::ModuleSim>> sims_;
    std::vector<std::string> links_;
    std::vector<fs::path> logs_;
};

// The lines a run wrote for one port ("[PORT] text"), without the prefix.
std::vector<std::string> lines_for(const std::string& text, const std::string& port) {
    const std::string prefix = "[" + port + "] ";
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line + "\n";
    }
    return out;
}

// The summary's rerun line: from "updater " to the end of the line that holds it.
std::string rerun_line(const std::string& text) {
    for (const auto& line : lines_of(text)) {
        if (line.front() == '[') {
            continue;
        }
        const auto at = line.find("updater ");
        if (at != std::string::npos && line.find(" -p ") != std::string::npos) {
            return line.substr(at);
        }
    }
    return "";
}

// The flash a run on one module leaves: the same package onto a module alone.
Bytes flash_of_one_module_run(const std::string& package) {
    Modules alone(1);
    const auto run = alone.updater({"--ftdi", "-p", alone.port(0), "flash", "-t", package});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err + run.out, Not(HasSubstr("[" + alone.port(0) + "]")))
        << "one port keeps the output of one module";
    return alone.flash(0);
}

std::string sha256_of(const std::string& path) {
    const auto sum = e2e::run_program("/usr/bin/sha256sum", {path}, {});
    return sum.out.substr(0, 64);
}

TEST(ManyModules, APowerCutStopsOneModuleTheOthersFinishAndTheRerunLineCompletesIt) {
    // Module 2 loses its power in the middle of the application's write.
    Modules line(4, {{2, {"--fault", "power-loss:FLASH_DEFL_DATA:4"}}});
    const std::string package = (line.dir() / "firmware.tar").string();
    write_file(package, package_bytes());
    const Bytes expected = flash_of_one_module_run(package);
    const std::string record = (line.dir() / "production.jsonl").string();

    // The ports once as a comma-separated list, once one per -p.
    const auto run =
        line.updater({"--ftdi", "--record", record, "-p", line.port(0) + "," + line.port(1), "-p",
                      line.port(2), "-p", line.port(3), "flash", "-t", package});
    const std::string all = run.out + run.err;
    EXPECT_THAT(run.status, ::testing::AnyOf(1, 2)) << all;
    ASSERT_THAT(line.log(2), HasSubstr("FAULT power-loss")) << "the fault did not fire";

    for (int i : {0, 1, 3}) {
        SCOPED_TRACE("module " + std::to_string(i));
        EXPECT_TRUE(line.flash(i) == expected) << "the flash differs from a one-module run's";
        EXPECT_THAT(joined(lines_for(all, line.port(i))), HasSubstr("Flash operation successful."))
            << all;
        EXPECT_THAT(joined(lines_for(all, line.port(i))), Not(HasSubstr("Exception")));
    }
    const std::string failed = joined(lines_for(all, line.port(2)));
    EXPECT_THAT(failed, HasSubstr("Exception: ")) << all;
    EXPECT_THAT(failed, Not(HasSubstr("Flash operation successful.")));
    EXPECT_FALSE(line.flash(2) == expected);
    EXPECT_THAT(all, HasSubstr("3 ok, 1 failed")) << all;

    // The rerun line names only the failed module, and completes it once its power is back.
    const std::string rerun = rerun_line(all);
    ASSERT_THAT(rerun, HasSubstr(line.port(2))) << all;
    for (int i : {0, 1, 3}) {
        EXPECT_THAT(rerun, Not(HasSubstr(line.port(i)))) << rerun;
    }
    line.sim(2).reset_to_loader();
    const auto again = line.shell(rerun);
    EXPECT_EQ(again.status, 0) << rerun << "\n" << again.out << again.err;
    EXPECT_TRUE(line.flash(2) == expected) << "the rerun did not complete the module";

    // The record: one line per module and run, the rerun's line after the first run's four.
    const auto records = lines_of([&] {
        std::ifstream in(record);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }());
    ASSERT_EQ(records.size(), 5u) << "four modules, then the rerun of one";
    const std::string sha = sha256_of(package);
    const std::string version = [&] {
        auto text = line.updater({"--version"}).out;
        text = text.substr(0, text.find('\n'));
        return text.substr(text.rfind(' ') + 1);
    }();
    std::map<std::string, json> first;
    for (std::size_t n = 0; n < records.size(); ++n) {
        const json r = json::parse(records[n], nullptr, false);
        ASSERT_TRUE(r.is_object()) << records[n];
        if (n < 4) {
            first[r.value("port", "")] = r;
        }
        EXPECT_EQ(r.value("chip", ""), "ESP32-D0WD-V3 (revision v3.0)") << records[n];
        EXPECT_EQ(r.value("flash_size", 0), 4 * 1024 * 1024) << records[n];
        EXPECT_EQ(r.value("command", ""), "flash") << records[n];
        EXPECT_EQ(r.value("package_sha256", ""), sha) << records[n];
        EXPECT_EQ(fs::path(r.value("package", "")).filename(), "firmware.tar") << records[n];
        EXPECT_EQ(r.value("version", ""), version) << "the tool's version: " << records[n];
        EXPECT_TRUE(r.contains("time") && r.contains("seconds")) << records[n];
    }
    for (int i : {0, 1, 2, 3}) {
        ASSERT_TRUE(first.count(line.port(i))) << "no record of " << line.port(i);
        const json& r = first[line.port(i)];
        EXPECT_EQ(r.value("mac", ""), wmac_of(i)) << r;
        EXPECT_EQ(r.value("outcome", ""), i == 2 ? "failed" : "ok") << r;
        EXPECT_EQ(r.contains("error_class") && !r["error_class"].is_null(), i == 2) << r;
    }
    const json last = json::parse(records.back());
    EXPECT_EQ(last.value("port", ""), line.port(2));
    EXPECT_EQ(last.value("outcome", ""), "ok") << last;
}

// The check of the real streams below is only as good as the validator: it must refuse a stream
// of several modules that breaks the format.
TEST(ManyModules, TheValidatorRefusesStreamsOfSeveralModulesOutsideTheFormat) {
    const auto start = [](const std::string& port, double t = 0) {
        return R"({"event":"start","t":)" + std::to_string(t) +
               R"(,"schema":2,"version":"1","command":"wmac","port":")" + port + "\"}\n";
    };
    const auto end = [](const std::string& port, int status = 0, double t = 1) {
        std::string e = R"({"event":"end","t":)" + std::to_string(t) + R"(,"status":)" +
                        std::to_string(status) + R"(,"port":")" + port + "\"";
        if (status != 0) {
            e += R"(,"error":{"class":"connection","message":"m","hint":"h"})";
        }
        return e + "}\n";
    };
    const auto summary = [](int ok, int failed, int status, bool rerun) {
        return R"({"event":"summary","t":2,"schema":2,"ok":)" + std::to_string(ok) +
               R"(,"failed":)" + std::to_string(failed) +
               R"(,"interrupted":0,"duplicate_mac":0,"not_recorded":0,"status":)" +
               std::to_string(status) + (rerun ? R"(,"rerun":"updater -p B wmac")" : "") + "}\n";
    };
    const std::string a = start("A") + end("A");
    const std::string b_failed = start("B") + end("B", 2);
    const std::string good = a + b_failed + summary(1, 1, 2, true);
    ASSERT_EQ(validate_stream(good).status, 0) << validate_stream(good).err;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"an event without its port", a + start("B") +
                                          R"({"event":"end","t":1,"status":0})"
                                          "\n" +
                                          summary(2, 0, 0, false)},
        {"a module without its end", a + start("B") + summary(1, 0, 0, false)},
        {"a module started twice", a + start("B") + b_failed + summary(1, 1, 2, true)},
        {"no summary", a + b_failed},
        {"the summary before a module's end",
         a + start("B") + summary(1, 1, 2, true) + end("B", 2)},
        {"two summaries", good + summary(1, 1, 2, true)},
        {"counts that are not the modules'", a + b_failed + summary(2, 0, 2, true)},
        {"a status that is not the most serious", a + b_failed + summary(1, 1, 1, true)},
        {"no rerun line for a failure", a + b_failed + summary(1, 1, 2, false)},
        {"time going back within a module",
         start("A", 2) + end("A", 0, 1) + summary(1, 0, 0, false)},
        {"a start of schema 1 among them",
         a +
             R"({"event":"start","t":0,"schema":1,"version":"1","port":"B"})"
             "\n" +
             end("B", 2) + summary(1, 1, 2, true)},
    };
    for (const auto& [name, stream] : refused) {
        EXPECT_EQ(validate_stream(stream).status, 1) << name << "\n" << stream;
    }
}

TEST(ManyModules, JsonStreamGivesEachModuleItsOwnRunAndEndsWithTheSummary) {
    // Module 1 never answers: it runs its application, and a pseudo-terminal cannot reset it.
    Modules line(4, {{1, {"--boot", "app"}}});
    auto args = line.every_port();
    args.insert(args.begin(), "--json");
    args.push_back("wmac");
    const auto run = line.updater(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;

    const auto check = validate_stream(run.out);
    EXPECT_EQ(check.status, 0) << check.err << "\n" << run.out;

    std::map<std::string, std::vector<json>> by_port;
    std::vector<json> summaries;
    const auto lines = lines_of(run.out);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const json e = json::parse(lines[n], nullptr, false);
        ASSERT_TRUE(e.is_object()) << lines[n];
        if (e.value("event", "") == "summary") {
            EXPECT_EQ(n, lines.size() - 1) << "the summary is the last event";
            summaries.push_back(e);
            continue;
        }
        ASSERT_TRUE(e.contains("port")) << "an event without its port: " << lines[n];
        by_port[e["port"].get<std::string>()].push_back(e);
    }
    ASSERT_EQ(summaries.size(), 1u) << run.out;
    const json& summary = summaries.front();
    EXPECT_EQ(summary.value("schema", 0), 2);
    EXPECT_EQ(summary.value("ok", -1), 3);
    EXPECT_EQ(summary.value("failed", -1), 1);
    EXPECT_EQ(summary.value("interrupted", -1), 0);
    EXPECT_EQ(summary.value("status", -1), 2);
    EXPECT_THAT(summary.value("rerun", ""), HasSubstr(line.port(1)));
    EXPECT_THAT(summary.value("rerun", ""), Not(HasSubstr(line.port(0))));

    ASSERT_EQ(by_port.size(), 4u) << run.out;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(line.port(i));
        const auto& events = by_port[line.port(i)];
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().value("event", ""), "start");
        EXPECT_EQ(events.front().value("schema", 0), 2);
        EXPECT_EQ(events.back().value("event", ""), "end");
        if (i == 1) {
            EXPECT_EQ(events.back().value("status", 0), 2);
            EXPECT_EQ(events.back()["error"].value("class", ""), "connection") << events.back();
        } else {
            EXPECT_EQ(events.back().value("status", -1), 0);
            json result;
            for (const auto& e : events) {
                if (e.value("event", "") == "result") {
                    result = e;
                }
            }
            EXPECT_EQ(result.value("wmac", ""), wmac_of(i)) << "each module's own result";
        }
    }
}

// What a terminal shows at the end of the output: a small screen model that knows what
// redrawing rows in place uses (carriage return, line feed, cursor up and down, column, erase
// in line and below); other control sequences change nothing on the screen.
std::vector<std::string> screen_of(const std::string& raw) {
    std::vector<std::string> screen(1);
    std::size_t row = 0, column = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            std::size_t j = i + 2;
            std::string parameter;
            while (j < raw.size() &&
                   ((raw[j] >= '0' && raw[j] <= '9') || raw[j] == ';' || raw[j] == '?')) {
                parameter += raw[j++];
            }
            if (j >= raw.size()) {
                break;
            }
            const int n =
                parameter.empty() || parameter[0] == '?' ? 1 : std::atoi(parameter.c_str());
            switch (raw[j]) {
                case 'A':
                    row = row >= static_cast<std::size_t>(n) ? row - n : 0;
                    break;
                case 'B':
                    row += n;
                    break;
                case 'G':
                    column = n > 0 ? n - 1 : 0;
                    break;
                case 'K':
                    if (parameter == "2") {
                        screen[row].clear();
                    } else if (parameter.empty() || parameter == "0") {
                        screen[row].resize(std::min(screen[row].size(), column));
                    }
                    break;
                case 'J':
                    screen[row].resize(std::min(screen[row].size(), column));
                    screen.resize(row + 1);
                    break;
                default:
                    break;
            }
            i = j;
        } else if (c == '\x1b') {
            ++i;  // a two-byte escape: nothing on the screen
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            ++row;
            column = 0;
        } else if (c == '\b') {
            column = column > 0 ? column - 1 : 0;
        } else {
            if (screen[row].size() <= column) {
                screen[row].resize(column + 1, ' ');
            }
            screen[row][column++] = c;
        }
        if (screen.size() <= row) {
            screen.resize(row + 1);
        }
    }
    while (!screen.empty() && screen.back().find_first_not_of(' ') == std::string::npos) {
        screen.pop_back();
    }
    return screen;
}

TEST(ManyModules, OnATerminalEachPortKeepsOneRowWithItsOutcome) {
    Modules line(3, {{2, {"--boot", "app"}}});
    const std::string package = (line.dir() / "firmware.tar").string();
    write_file(package, package_bytes());
    std::string command = shell_word(UPDATER_BINARY);
    for (const auto& arg : line.every_port()) {
        command += " " + shell_word(arg);
    }
    command += " flash -t " + shell_word(package);
    // script(1) gives the run a pseudo-terminal of its own and copies what it draws.
    const auto run = e2e::run_program("/usr/bin/script", {"-qfec", command, "/dev/null"},
                                      {{"XDG_STATE_HOME", line.state()}, {"TERM", "xterm"}}, 60s);
    EXPECT_EQ(run.status, 2) << run.out;
    const auto screen = screen_of(run.out);
    std::string shown;
    for (const auto& row : screen) {
        shown += row + "\n";
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(line.port(i));
        // A row starts with its port; the module's own lines printed above the rows carry it
        // in brackets, and the rerun line names it after the program.
        std::vector<std::string> rows;
        for (const auto& row : screen) {
            if (row.rfind(line.port(i), 0) == 0) {
                rows.push_back(row);
            }
        }
        ASSERT_EQ(rows.size(), 1u) << "one row per port, redrawn in place:\n" << shown;
        if (i < 2) {
            EXPECT_THAT(rows[0], HasSubstr(wmac_of(i))) << shown;
            EXPECT_THAT(rows[0], HasSubstr("done")) << shown;
        } else {
            EXPECT_THAT(rows[0], HasSubstr("Failed to connect")) << "the error on the row\n"
                                                                 << shown;
        }
    }
    EXPECT_THAT(shown, HasSubstr("2 ok, 1 failed")) << shown;
}

// What cannot be asked of several modules at once is an input error before any port is opened:
// one file for every module, values that identify one device, a restore from one file.
TEST(ManyModules, RefusesWhatCannotApplyToSeveralModulesBeforeOpeningAnyPort) {
    Modules line(2);
    const fs::path one_block = line.dir() / "module.cb";
    std::ofstream(one_block) << "AAAA\n";
    struct Case {
        std::string what;
        std::vector<std::string> command;
        std::string message;  // a part of the message
    };
    const std::vector<Case> cases = {
        {"a backup into one file", {"copy", "-p", "nvs", "-f", "nvs.bin"}, "{MAC}"},
        {"a configuration block into one file", {"cb", "-f", "module.cb"}, "{MAC}"},
        {"a restore from one file", {"cb", "-r", "-f", one_block.string()}, "{MAC}"},
        {"a Sigfox ID", {"sigfox", "--id", "0123ABCD"}, "sigfox"},
        {"Sigfox keys", {"sigfox", "--pac", "0011223344556677"}, "sigfox"},
        {"contents to write", {"write", "-a", "4096", "--contents", "3q2+7w=="}, "write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = line.every_port();
        args.insert(args.end(), c.command.begin(), c.command.end());
        const std::string before = line.log(0) + line.log(1);
        const auto run = line.updater(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << run.err;
        EXPECT_EQ(line.log(0) + line.log(1), before) << "a module was reached";
    }
    // The same with one port is allowed: the tool's single-module behaviour is unchanged.
    const auto one = line.updater({"--ftdi", "-p", line.port(0), "sigfox", "--id", "0123ABCD"});
    EXPECT_EQ(one.status, 0) << one.err;
}

TEST(ManyModules, FileNamesWithMacAndPortGiveEachModuleItsOwnBackup) {
    Modules line(2);
    const Bytes nvs0 = noise(0x7000, 1), nvs1 = noise(0x7000, 2);
    for (auto [i, nvs] : {std::pair{0, &nvs0}, std::pair{1, &nvs1}}) {
        std::fstream file(line.sim(i).flash_path(),
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(NVS);
        file.write(reinterpret_cast<const char*>(nvs->data()),
                   static_cast<std::streamsize>(nvs->size()));
    }
    auto args = line.every_port();
    const std::string name = (line.dir() / "nvs-{MAC}-{PORT}.bin").string();
    args.insert(args.end(), {"copy", "-p", "nvs", "-f", name});
    const auto run = line.updater(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // {PORT} as a file name can hold it: what is not a letter, a digit, '-', '.' or '_' is '_'.
    const auto file_of = [&](int i) {
        std::string port = line.port(i);
        for (char& c : port) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
                c = '_';
            }
        }
        return line.dir() / ("nvs-" + wmac_of(i) + "-" + port + ".bin");
    };
    EXPECT_TRUE(e2e::read_file(file_of(0)) == nvs0) << file_of(0);
    EXPECT_TRUE(e2e::read_file(file_of(1)) == nvs1) << file_of(1);
}

// Two modules with one MAC under --json: the second's end tells its own outcome, the summary
// counts it apart, and the rerun line names it alone.
TEST(ManyModules, TwoModulesWithOneMacEndTheSecondAsADuplicateMac) {
    Modules line(2, {}, {{0, "24:0A:C4:00:26:99"}, {1, "24:0A:C4:00:26:99"}});
    auto args = line.every_port();
    args.insert(args.begin(), "--json");
    args.push_back("wmac");
    const auto run = line.updater(args);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto check = validate_stream(run.out);
    EXPECT_EQ(check.status, 0) << check.err << run.out;
    std::map<std::string, json> ends;
    json summary;
    for (const auto& text : lines_of(run.out)) {
        const json event = json::parse(text);
        if (event.at("event") == "end") {
            ends[event.at("port").get<std::string>()] = event;
        } else if (event.at("event") == "summary") {
            summary = event;
        }
    }
    ASSERT_EQ(ends.size(), 2u) << run.out;
    // Which port is second depends on which module answers first.
    const bool first_lost = ends[line.port(0)].value("outcome", "") == "duplicate-mac";
    const std::string& lost = line.port(first_lost ? 0 : 1);
    const std::string& kept = line.port(first_lost ? 1 : 0);
    EXPECT_EQ(ends[kept].value("outcome", ""), "ok") << ends[kept];
    EXPECT_EQ(ends[kept].value("status", -1), 0);
    EXPECT_EQ(ends[lost].value("outcome", ""), "duplicate-mac") << ends[lost];
    EXPECT_EQ(ends[lost].value("status", -1), 1) << "it left programming mode";
    EXPECT_THAT(ends[lost]["error"].value("message", ""), HasSubstr("240AC4002699"));
    EXPECT_EQ(summary.value("ok", -1), 1) << summary;
    EXPECT_EQ(summary.value("failed", -1), 0) << summary;
    EXPECT_EQ(summary.value("duplicate_mac", -1), 1) << summary;
    EXPECT_EQ(summary.value("status", -1), 1) << summary;
    EXPECT_EQ(summary.value("rerun", ""), "updater --json --ftdi -p " + lost + " wmac") << summary;
}

// Ctrl-C that ends the process through its grace period (a module that never answers its
// erase) still leaves the event stream, the production log and the summary whole.
struct ForcedEnd {
    int status = -1;
    std::chrono::milliseconds took{0};
    std::string out;
    std::string err;
};
ForcedEnd interrupt_when_stalled(const Modules& line, int stalled, std::vector<std::string> args,
                                 const std::function<bool(const std::string&)>& ready) {
    args.insert(args.begin(), UPDATER_BINARY);
    std::string state = "XDG_STATE_HOME=" + line.state();
    char* envp[] = {state.data(), nullptr};
    const fs::path out = line.dir() / "forced.out";
    const fs::path err = line.dir() / "forced.err";
    const pid_t pid = e2e::spawn_to_files(args, out.string(), err.string(), envp);
    EXPECT_NE(pid, 0);
    const auto text = [](const fs::path& path) {
        const Bytes bytes = e2e::read_file(path);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while ((line.log(stalled).find("FAULT stall") == std::string::npos || !ready(text(out))) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    const auto sent = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    ForcedEnd result;
    result.status = e2e::wait_for_exit(pid, 20s);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    result.out = text(out);
    result.err = text(err);
    return result;
}

std::vector<json> record_of(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        lines.push_back(json::parse(text));
    }
    return lines;
}

TEST(ManyModules, AForcedEndAfterCtrlCStillWritesEveryEndTheSummaryAndTheRecord) {
    Modules line(2, {{1, {"--fault", "stall:ERASE_FLASH:1:60000"}}});
    const std::string record = (line.dir() / "line.jsonl").string();
    const std::string ports = line.port(0) + "," + line.port(1);
    const std::string done = R"("port":")" + line.port(0) + R"(","status":0)";
    // Module 0 is done, module 1 waits for its erase to be answered.
    const ForcedEnd run = interrupt_when_stalled(
        line, 1, {"--json", "--record", record, "--ftdi", "-p", ports, "erase_all"},
        [&](const std::string& out) { return out.find(done) != std::string::npos; });
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_LT(run.took, 5s);
    const auto check = validate_stream(run.out);
    EXPECT_EQ(check.status, 0) << check.err << run.out;
    const auto events = lines_of(run.out);
    ASSERT_FALSE(events.empty());
    json stalled_end;
    for (const auto& text : events) {
        const json event = json::parse(text);
        if (event.at("event") == "end" && event.value("port", "") == line.port(1)) {
            stalled_end = event;
        }
    }
    EXPECT_EQ(stalled_end.value("status", -1), 130) << run.out;
    EXPECT_EQ(stalled_end.value("outcome", ""), "interrupted") << run.out;
    EXPECT_EQ(stalled_end["error"].value("class", ""), "interrupted") << run.out;
    const json summary = json::parse(events.back());
    EXPECT_EQ(summary.value("event", ""), "summary");
    EXPECT_EQ(summary.value("ok", -1), 1) << summary;
    EXPECT_EQ(summary.value("interrupted", -1), 1) << summary;
    EXPECT_EQ(summary.value("status", -1), 130) << summary;
    const std::string rerun =
        "updater --json --record " + record + " --ftdi -p " + line.port(1) + " erase_all";
    EXPECT_EQ(summary.value("rerun", ""), rerun) << summary;

    EXPECT_THAT(run.err, HasSubstr("Interrupted\n"));
    EXPECT_THAT(run.err, HasSubstr("1 ok, 0 failed, 1 interrupted\n"
                                   "To run the command again on those that did not succeed: " +
                                   rerun + "\n"));

    std::map<std::string, json> recorded;
    for (const json& entry : record_of(record)) {
        recorded[entry.at("port").get<std::string>()] = entry;
    }
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[line.port(0)].at("outcome"), "ok");
    EXPECT_EQ(recorded[line.port(1)].at("outcome"), "interrupted");
    EXPECT_EQ(recorded[line.port(1)].at("error_class"), "interrupted");
    // Connected before it stalled: the module is known by its MAC.
    EXPECT_EQ(recorded[line.port(1)].at("mac"), wmac_of(1));
}

TEST(ManyModules, AForcedEndOnOnePortWritesItsEndAndItsRecordLine) {
    Modules line(1, {{0, {"--fault", "stall:ERASE_FLASH:1:60000"}}});
    const std::string record = (line.dir() / "one.jsonl").string();
    const ForcedEnd run = interrupt_when_stalled(
        line, 0, {"--json", "--record", record, "--ftdi", "-p", line.port(0), "erase_all"},
        [](const std::string&) { return true; });
    EXPECT_EQ(run.status, 130) << run.err;
    const auto check = validate_stream(run.out);
    EXPECT_EQ(check.status, 0) << check.err << run.out;
    const auto events = lines_of(run.out);
    ASSERT_FALSE(events.empty());
    const json end = json::parse(events.back());
    EXPECT_EQ(end.value("event", ""), "end") << run.out;
    EXPECT_EQ(end.value("status", -1), 130) << run.out;
    EXPECT_EQ(end["error"].value("class", ""), "interrupted") << run.out;
    const std::vector<json> lines = record_of(record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("port"), line.port(0));
    EXPECT_EQ(lines[0].at("outcome"), "interrupted");
    EXPECT_EQ(lines[0].at("mac"), wmac_of(0));
}

// One module under two names (esp32sim's link and its pseudo-terminal) is refused before any
// port is opened.
TEST(ManyModules, OneModuleUnderTwoNamesIsRefusedBeforeAnyPortOpens) {
    Modules line(1);
    const std::string before = line.log(0);
    const auto run =
        line.updater({"--ftdi", "-p", line.port(0) + "," + line.sim(0).port(), "wmac"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, "-p names one port twice: " + line.port(0) + " and " + line.sim(0).port() +
                           " are both " + line.sim(0).port() + "; give each port once\n");
    EXPECT_EQ(line.log(0), before) << "the module was reached";
}

}  // namespace

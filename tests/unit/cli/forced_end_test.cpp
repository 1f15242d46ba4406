// The last words of a process an interrupt ends before its run stopped: every module still going
// gets its "end" (and its "start" when that was not out yet) and its --record line, the others
// are counted as they ended, and the summary and the rerun line follow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/rerun_line.h"
#include "engine/forced_end.h"
#include "engine/many_ports.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace forced_end = updater::forced_end;

std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

updater::RecordEntry entry_of(const std::string& port) {
    updater::RecordEntry entry;
    entry.port = port;
    entry.command = "erase_all";
    entry.outcome = "interrupted";
    return entry;
}

std::string written_out;
std::string written_err;

TEST(ForcedEnd, TheLastWordsEndEveryModuleStillGoingAndCountTheOthers) {
    const testing_support::TempDir temp("updater-last-words");
    const std::string record = (temp.path() / "line.jsonl").string();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> args = {"--json", "--record",  record,
                                           "-qp",    "a,b,c,d,e", "erase_all"};
    forced_end::begin_run({true, true, record,
                           [args](std::span<const std::string> ports) {
                               return updater::rerun_command_line(args, ports);
                           },
                           started});
    const auto add = [](const std::string& port) {
        return forced_end::add_module(port, {"erase_all", port, std::nullopt, 921600},
                                      entry_of(port));
    };
    forced_end::finished(add("a"), 0, false, true);
    forced_end::finished(add("b"), 1, false, true);
    // c is connected and works; d waits for its turn; e is stuck writing its own end.
    const std::size_t c = add("c");
    forced_end::json_started(c);
    updater::RecordEntry known = entry_of("c");
    known.mac = "240AC4000003";
    forced_end::update_record(c, known);
    add("d");
    const std::size_t e = add("e");
    forced_end::json_started(e);
    forced_end::claim_end(e);

    const forced_end::LastWords words = forced_end::take_last_words(started + 2500ms);
    EXPECT_TRUE(words.registered);
    const std::vector<json> events = json_lines(words.out);
    ASSERT_EQ(events.size(), 5u) << words.out;
    const json error = {{"class", "interrupted"}, {"message", "Interrupted"}};
    for (const auto& [index, port] : {std::pair{0, "c"}, std::pair{2, "d"}, std::pair{3, "e"}}) {
        const json& end = events[static_cast<std::size_t>(index)];
        EXPECT_EQ(end.at("event"), "end") << end;
        EXPECT_EQ(end.at("port"), port) << end;
        EXPECT_EQ(end.at("t"), 2.5) << end;
        EXPECT_EQ(end.at("status"), 130) << end;
        EXPECT_EQ(end.at("outcome"), "interrupted") << end;
        EXPECT_EQ(end.at("error").at("class"), "interrupted") << end;
    }
    // d never started: its stream opens with its own start.
    EXPECT_EQ(events[1].at("event"), "start");
    EXPECT_EQ(events[1].at("port"), "d");
    EXPECT_EQ(events[1].at("schema"), 2);
    EXPECT_EQ(events[1].at("command"), "erase_all");
    const json& summary = events[4];
    EXPECT_EQ(summary.at("event"), "summary");
    EXPECT_EQ(summary.at("ok"), 1);
    EXPECT_EQ(summary.at("failed"), 1);
    EXPECT_EQ(summary.at("interrupted"), 3);
    EXPECT_EQ(summary.at("status"), 130);
    const std::string rerun = "updater --json --record " + updater::shell_quote(record) +
                              " -q -p b -p c -p d -p e erase_all";
    EXPECT_EQ(summary.at("rerun"), rerun);
    EXPECT_EQ(words.err,
              "1 ok, 1 failed, 3 interrupted\n"
              "To run the command again on those that did not succeed: " +
                  rerun + "\n");

    // The record lines of the modules still going, but for the one stuck in its own.
    ASSERT_EQ(words.record_lines.size(), 2u);
    const json c_line = json::parse(words.record_lines[0]);
    EXPECT_EQ(c_line.at("port"), "c");
    EXPECT_EQ(c_line.at("mac"), "240AC4000003");
    EXPECT_EQ(c_line.at("outcome"), "interrupted");
    EXPECT_EQ(c_line.at("error_class"), "interrupted");
    EXPECT_EQ(json::parse(words.record_lines[1]).at("port"), "d");

    // Once the last words are underway, the events of the runs still going are dropped.
    std::ostringstream late;
    updater::JsonEventStream module_events(late);
    module_events.end(130, std::nullopt);
    EXPECT_EQ(late.str(), "");

    forced_end::write_last_words(
        words, [](std::string_view text) { written_out += text; },
        [](std::string_view text) { written_err += text; });
    EXPECT_EQ(written_out, words.out);
    EXPECT_EQ(written_err, words.err);
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, words.record_lines);

    forced_end::begin_run({});
    forced_end::end_run();
    EXPECT_FALSE(forced_end::underway());
}

TEST(ForcedEnd, WithoutARunTheLastWordsAreOnlyTheInterruptedLine) {
    forced_end::end_run();
    const forced_end::LastWords words = forced_end::take_last_words();
    EXPECT_FALSE(words.registered);
    EXPECT_EQ(words.out, "");
    EXPECT_EQ(words.err, "");
    forced_end::begin_run({});
    forced_end::end_run();
}

}  // namespace

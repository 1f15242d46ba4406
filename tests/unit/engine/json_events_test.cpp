// The --json event stream: one object per line, the progress rate limit on a hand-driven clock,
// start/end framing, notes as events, and the error classes the end event carries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "bridge/ulvaro.h"
#include "common/error_class.h"
#include "common/interrupt.h"
#include "engine/error_report.h"
#include "engine/json_events.h"
#include "esp/loader.h"
#include "serial/port.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using updater::ErrorClass;
using updater::JsonEventStream;
using updater::NoteKind;
using updater::Phase;

struct Stream {
    std::ostringstream out;
    std::chrono::steady_clock::time_point now{};
    JsonEventStream events{out, [this] { return now; }};

    std::vector<json> lines() const {
        std::vector<json> parsed;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            parsed.push_back(json::parse(line));
        }
        return parsed;
    }
    std::vector<json> of(const std::string& event) const {
        std::vector<json> found;
        for (const json& line : lines()) {
            if (line["event"] == event) {
                found.push_back(line);
            }
        }
        return found;
    }
};

TEST(JsonEvents, ProgressIsLimitedToTenASecondPerPhaseAndTheLastAlwaysGoesOut) {
    Stream s;
    s.events.begin(Phase::Write, "ota_0", 1000);
    // 100 steps 10 ms apart: one second of steps, the last one short of the total.
    for (std::uint64_t done = 10; done < 1000; done += 10) {
        s.now += 10ms;
        s.events.advance(done, "Writing...");
    }
    s.events.finish();
    const auto progress = s.of("progress");
    ASSERT_GE(progress.size(), 9u);
    EXPECT_LE(progress.size(), 11u);
    // The step the limit held back is told when the operation finishes.
    EXPECT_EQ(progress.back()["done"], 990);
    EXPECT_EQ(progress.back()["total"], 1000);
    EXPECT_EQ(progress.front()["phase"], "write");
    EXPECT_EQ(progress.front()["target"], "ota_0");

    // The final step goes out at once, however close it follows the one before.
    Stream t;
    t.events.begin(Phase::Read, "nvs", 200);
    t.events.advance(100, "");
    t.events.advance(200, "");
    t.events.finish();
    ASSERT_EQ(t.of("progress").size(), 2u);
    EXPECT_EQ(t.of("progress").back()["done"], 200);
}

TEST(JsonEvents, EachPhaseHasItsOwnLimitAndNestedOperationsReportTheirOwnTarget) {
    Stream s;
    s.events.begin(Phase::Erase, "0x00010000", 8192);
    s.events.advance(4096, "");
    s.events.begin(Phase::Write, "factory", 100);
    s.events.advance(50, "");  // same instant as the erase step: another phase, not held back
    s.events.finish();
    s.now += 1ms;
    s.events.advance(8192, "");
    s.events.finish();
    const auto progress = s.of("progress");
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[1]["phase"], "write");
    EXPECT_EQ(progress[1]["target"], "factory");
    EXPECT_EQ(progress[2]["phase"], "erase");
    EXPECT_EQ(progress[2]["target"], "0x00010000");
    EXPECT_EQ(progress[2]["done"], 8192);
    // An advance without an operation, or a finish too many, writes nothing.
    s.events.advance(1, "");
    s.events.finish();
    EXPECT_EQ(s.of("progress").size(), 3u);
}

TEST(JsonEvents, StartAndEndFrameTheRunWithMonotonicSeconds) {
    Stream s;
    s.now += 5s;  // the stream's zero is when it was made
    s.events.start({.command = "wmac", .port = "/dev/ttyUSB0", .mode = "ftdi", .speed = 921600});
    s.events.start({"other", std::nullopt, std::nullopt, std::nullopt});  // written once only
    s.now += 1234567us;
    s.events.end(0, std::nullopt);
    const auto lines = s.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["event"], "start");
    EXPECT_EQ(lines[0]["schema"], 1);
    EXPECT_EQ(lines[0]["command"], "wmac");
    EXPECT_EQ(lines[0]["mode"], "ftdi");
    EXPECT_EQ(lines[0]["speed"], 921600);
    EXPECT_DOUBLE_EQ(lines[0]["t"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(lines[1]["t"].get<double>(), 6.235);
    EXPECT_EQ(lines[1]["status"], 0);
    EXPECT_FALSE(lines[1].contains("error"));

    // A run that fails before it knows its mode still starts, with what it knew, then ends
    // with the error.
    Stream early;
    early.events.remember({"wmac", "/dev/ttyUSB9", std::nullopt, 921600});
    early.events.end(2, updater::error_report(ErrorClass::Input,
                                              "Cannot force both ftdi and "
                                              "pic mode!"));
    const auto framed = early.lines();
    ASSERT_EQ(framed.size(), 2u);
    EXPECT_EQ(framed[0]["event"], "start");
    EXPECT_EQ(framed[0]["command"], "wmac");
    EXPECT_EQ(framed[0]["port"], "/dev/ttyUSB9");
    EXPECT_FALSE(framed[0].contains("mode"));

    // Results that come before "start" (the port list) come after it.
    Stream list;
    list.events.note({NoteKind::Result, "", {{"device", "/dev/ttyS0"}}});
    const auto listed = list.lines();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["event"], "start");
    EXPECT_EQ(listed[1]["device"], "/dev/ttyS0");
    EXPECT_EQ(framed[1]["error"]["class"], "input");
    EXPECT_EQ(framed[1]["error"]["message"], "Cannot force both ftdi and pic mode!");
    EXPECT_FALSE(framed[1]["error"]["hint"].get<std::string>().empty());
}

TEST(JsonEvents, AnErrorsHintIsTheAdviceItsMessageGives) {
    const auto own = updater::error_report(
        ErrorClass::Port,
        "Exception: Could not open serial port /dev/ttyUSB9: no such device. Hint: check the port "
        "name and the cable; `updater list` shows the ports present.");
    EXPECT_EQ(own.hint,
              "Check the port name and the cable; `updater list` shows the ports present.");
    EXPECT_THAT(own.message, ::testing::EndsWith("shows the ports present."));
    // A message without advice gets its class's.
    const auto general = updater::error_report(ErrorClass::Port, "Exception: the port went away");
    EXPECT_EQ(general.hint, updater::error_class_hint(ErrorClass::Port));
}

TEST(JsonEvents, NotesBecomeEventsWithTheirFields) {
    Stream s;
    s.events.note(
        {NoteKind::Connected,
         "",
         {{"chip", "ESP32-D0WD-V3"}, {"flash_size", std::int64_t{4194304}}, {"stub", true}}});
    s.events.note({NoteKind::Skipped, "Skipped writing 0x1000..0x2000", {}});
    s.events.note({NoteKind::Warning, "The block is blank", {{"journal", "/x/y.cb"}}});
    s.events.note({NoteKind::Result, "Erasing entire flash", {}});  // nothing for a machine
    // A field cannot take the place of the event's own keys; text that is no UTF-8 is replaced.
    s.events.note({NoteKind::Result,
                   "",
                   {{"event", "forged"}, {"t", "forged"}, {"wifi_ssid", std::string("caf\xe9")}}});
    auto lines = s.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.front()["event"], "start");
    lines.erase(lines.begin());
    EXPECT_EQ(lines[0]["event"], "connected");
    EXPECT_EQ(lines[0]["flash_size"], 4194304);
    EXPECT_EQ(lines[0]["stub"], true);
    EXPECT_FALSE(lines[0].contains("message"));
    EXPECT_EQ(lines[1]["event"], "skipped");
    EXPECT_EQ(lines[1]["message"], "Skipped writing 0x1000..0x2000");
    EXPECT_EQ(lines[2]["event"], "warning");
    EXPECT_EQ(lines[2]["journal"], "/x/y.cb");
    EXPECT_EQ(lines[3]["event"], "result");
    EXPECT_TRUE(lines[3]["t"].is_number());
    EXPECT_EQ(lines[3]["wifi_ssid"], "caf\xef\xbf\xbd");
}

TEST(ErrorClasses, FollowTheTagOrTheType) {
    struct Case {
        std::exception_ptr error;
        ErrorClass expected;
    };
    auto as_ptr = [](auto error) { return std::make_exception_ptr(error); };
    const std::vector<Case> cases = {
        {as_ptr(updater::InputError("bad")), ErrorClass::Input},
        {as_ptr(updater::Failure("Cannot open x.cb")), ErrorClass::Input},
        {as_ptr(updater::Interrupted()), ErrorClass::Interrupted},
        {as_ptr(serial::PortError("gone")), ErrorClass::Port},
        {as_ptr(esp::FlasherError("Timed out")), ErrorClass::Connection},
        {as_ptr(bridge::BridgeError("No reply")), ErrorClass::Connection},
        {as_ptr(esp::ModuleError("READ_FLASH failed")), ErrorClass::Module},
        {as_ptr(esp::FlashVerifyError("MD5 of file does not match")), ErrorClass::Flash},
        {as_ptr(esp::FlashSizeError("will not fit")), ErrorClass::Input},
        {as_ptr(updater::Classified<updater::InputError>(ErrorClass::Port, "Invalid serial port")),
         ErrorClass::Port},
        {as_ptr(std::runtime_error("odd")), ErrorClass::Module},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        try {
            std::rethrow_exception(cases[i].error);
        } catch (const std::exception& e) {
            EXPECT_EQ(updater::error_class_of(e), cases[i].expected)
                << "case " << i << ": " << e.what();
        }
    }
}

TEST(ErrorClasses, ABoundaryTagsPlainErrorsAndKeepsTheirKind) {
    using updater::with_error_class;
    // A plain input error becomes the package's and is still an input error (status 2).
    try {
        with_error_class(ErrorClass::Package, [] { throw updater::InputError("Invalid erase"); });
        FAIL() << "nothing thrown";
    } catch (const updater::InputError& e) {
        EXPECT_EQ(updater::error_class_of(e), ErrorClass::Package);
        EXPECT_STREQ(e.what(), "Invalid erase");
    }
    try {
        with_error_class(ErrorClass::Package, [] { throw updater::Failure("no member"); });
        FAIL() << "nothing thrown";
    } catch (const updater::Failure& e) {
        EXPECT_EQ(updater::error_class_of(e), ErrorClass::Package);
    }
    // Errors whose type tells more, and errors tagged already, keep their class.
    try {
        with_error_class(ErrorClass::Package, [] { throw esp::FlasherError("Timed out"); });
    } catch (const std::exception& e) {
        EXPECT_EQ(updater::error_class_of(e), ErrorClass::Connection);
    }
    try {
        with_error_class(ErrorClass::Package, [] {
            throw updater::Classified<updater::Failure>(ErrorClass::Module, "no flash size");
        });
    } catch (const std::exception& e) {
        EXPECT_EQ(updater::error_class_of(e), ErrorClass::Module);
    }
    EXPECT_EQ(with_error_class(ErrorClass::Package, [] { return 7; }), 7);
}

}  // namespace

// Windows: Ctrl-C, Ctrl-Break and the console closing end a run as SIGINT does on Linux. Each case
// runs in a child process (a death test), where the handler is called as Windows calls it.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/interrupt.h"
#include "common/interrupt_end.h"
#include "common/signals.h"

namespace {

using updater::interrupt_end::handle_console_event;

// The handler of the first event waits out the grace period on its thread, as Windows' own
// handler thread does; the run meanwhile notices the request.
void first_event_then_block(DWORD event) {
    updater::clear_interrupt();
    std::thread([event] { handle_console_event(event); }).detach();
    for (int i = 0; i < 200 && !updater::interrupt_requested(); ++i) {
        ::Sleep(5);
    }
    if (!updater::interrupt_requested()) {
        ::ExitProcess(3);
    }
    ::Sleep(INFINITE);  // blocked: nothing checks the flag, so the grace period ends the process
}

TEST(ConsoleEventsDeathTest, EachStopEventEndsABlockedRunWith130AfterTheGracePeriod) {
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
        EXPECT_EXIT(first_event_then_block(event), ::testing::ExitedWithCode(130),
                    "^Interrupted\n$")
            << event;
    }
}

TEST(ConsoleEventsDeathTest, ASecondEventEndsTheRunAtOnce) {
    EXPECT_EXIT(
        {
            updater::request_interrupt();
            handle_console_event(CTRL_C_EVENT);
            ::ExitProcess(4);  // not reached
        },
        ::testing::ExitedWithCode(130), "^Interrupted\n$");
}

TEST(ConsoleEventsDeathTest, UnderJsonTheEndEventIsWrittenFirst) {
    // Standard output goes to a file the parent reads back after the child ended.
    const std::string path = ::testing::TempDir() + "console-events-end.json";
    EXPECT_EXIT(
        {
            std::freopen(path.c_str(), "wb", stdout);
            updater::arm_interrupt_end_event(std::chrono::steady_clock::now(), "the hint");
            updater::request_interrupt();
            handle_console_event(CTRL_BREAK_EVENT);
        },
        ::testing::ExitedWithCode(130), "Interrupted");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    std::remove(path.c_str());
    const std::string text(buffer, n);
    EXPECT_EQ(text.rfind("{\"event\":\"end\",\"t\":0.", 0), 0u) << text;
    EXPECT_NE(
        text.find("\"status\":130,\"error\":{\"class\":\"interrupted\",\"hint\":\"the hint\""),
        std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
}

// A Ctrl-C that comes through a console, as a user's key press does: the handler that
// install_interrupt_handlers() registers takes it. The child makes a console of its own (wine
// delivers a generated Ctrl-C only there), keeping the standard handles the parent reads.
void ctrl_c_through_the_console_then_block() {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    ::FreeConsole();
    if (!::AllocConsole()) {
        ::ExitProcess(5);
    }
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_INPUT_HANDLE, in);
    updater::clear_interrupt();
    updater::install_interrupt_handlers();
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        ::ExitProcess(6);
    }
    for (int i = 0; i < 400 && !updater::interrupt_requested(); ++i) {
        ::Sleep(5);
    }
    if (!updater::interrupt_requested()) {
        ::ExitProcess(3);
    }
    ::Sleep(INFINITE);  // blocked: the grace period ends the process
}

TEST(ConsoleEventsDeathTest, ACtrlCFromTheConsoleReachesTheInstalledHandler) {
    EXPECT_EXIT(ctrl_c_through_the_console_then_block(), ::testing::ExitedWithCode(130),
                "^Interrupted\n$");
}

TEST(ConsoleEvents, OtherEventsAreLeftToTheNextHandler) {
    updater::clear_interrupt();
    EXPECT_FALSE(handle_console_event(0x1234));
    EXPECT_FALSE(updater::interrupt_requested());
}

}  // namespace

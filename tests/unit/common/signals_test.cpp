#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <latch>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/interrupt.h"
#include "common/signals.h"

namespace {

struct ChildResult {
    int status = -1;  // exit status, or -1 when the child did not exit by itself in time
    std::string err;
};

// Runs `body` in a child process with the handlers installed and its standard error captured.
// The child is killed when it has not ended within five seconds.
template <typename Body>
ChildResult run_child(Body body) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        updater::install_interrupt_handlers();
        body();
        _exit(0);
    }
    close(fds[1]);
    ChildResult result;
    char buffer[256];
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, 5000) > 0) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The pipe closes a moment before the child can be reaped: wait for it, at most 5 s.
    int wstatus = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = waitpid(pid, &wstatus, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        return result;
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    return result;
}

}  // namespace

TEST(Signals, AnInterruptIsRecordedAndABlockedProcessEndsWith130AfterTheGracePeriod) {
    ChildResult blocked = run_child([] {
        raise(SIGINT);
        if (!updater::interrupt_requested())
            _exit(3);
        for (;;)
            pause();  // blocked: nothing checks the flag
    });
    EXPECT_EQ(blocked.status, 130);
    EXPECT_EQ(blocked.err, "Interrupted\n");
}

TEST(Signals, ASecondSignalEndsTheProcessAtOnce) {
    ChildResult twice = run_child([] {
        alarm(0);
        raise(SIGTERM);
        alarm(30);  // the grace period would not end before the test's deadline
        raise(SIGINT);
        _exit(4);
    });
    EXPECT_EQ(twice.status, 130);
    EXPECT_EQ(twice.err, "Interrupted\n");
}

TEST(Signals, AHangUpOrAClosedOutputStopsTheRunLikeAnInterrupt) {
    for (int signal_number : {SIGHUP, SIGPIPE}) {
        ChildResult blocked = run_child([signal_number] {
            raise(signal_number);
            if (!updater::interrupt_requested())
                _exit(3);
            for (;;)
                pause();
        });
        EXPECT_EQ(blocked.status, 130) << signal_number;
        EXPECT_EQ(blocked.err, "Interrupted\n") << signal_number;
    }
}

TEST(Signals, EveryWriteToAClosedOutputIsNotASecondRequestToEndAtOnce) {
    // Each write to a closed pipe raises SIGPIPE again; the run must still reach its next
    // safe point and end there by itself.
    ChildResult writes = run_child([] {
        for (int i = 0; i < 3; ++i)
            raise(SIGPIPE);
        _exit(updater::interrupt_requested() ? 5 : 3);
    });
    EXPECT_EQ(writes.status, 5);
    EXPECT_EQ(writes.err, "");
}

TEST(Signals, UnderJsonTheEndingProcessWritesItsEndEventUnlessTheRunWroteOne) {
    // Standard output goes where the test reads standard error, after "Interrupted".
    auto end_after = [](bool disarm) {
        return run_child([disarm] {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            updater::arm_interrupt_end_event(
                std::chrono::steady_clock::now() - std::chrono::milliseconds(2500), "Run again.");
            if (disarm)
                updater::disarm_interrupt_end_event();
            raise(SIGINT);
            raise(SIGINT);
            _exit(3);
        });
    };
    const ChildResult armed = end_after(false);
    EXPECT_EQ(armed.status, 130);
    const std::string prefix = "Interrupted\n{\"event\":\"end\",\"t\":2.5";
    EXPECT_EQ(armed.err.substr(0, prefix.size()), prefix) << armed.err;
    EXPECT_NE(armed.err.find(",\"status\":130,\"error\":{\"class\":\"interrupted\",\"hint\":\"Run "
                             "again.\",\"message\":\"Interrupted\"}}\n"),
              std::string::npos)
        << armed.err;

    const ChildResult disarmed = end_after(true);
    EXPECT_EQ(disarmed.status, 130);
    EXPECT_EQ(disarmed.err, "Interrupted\n");
}

// Runs on several threads at once each keep their own follow-up line; the handler writes the
// line of a run still in the middle of its change, never one of a run that cleared its line or
// whose thread ended.
TEST(Signals, EachRunKeepsItsOwnFollowUpAndTheHandlerWritesOneStillSet) {
    const ChildResult result = run_child([] {
        // It sets its line first and ends while the others still run (so that no later
        // thread takes over its id).
        std::latch ended_set(1);
        std::thread ended([&] {
            updater::set_interrupt_follow_up("Ended module: gone.");
            ended_set.count_down();
        });
        std::latch both_set(2);
        std::latch second_read(1);
        std::latch never(1);
        std::string seen_by_first;
        std::string seen_by_second;
        std::thread first([&] {
            ended_set.wait();
            updater::set_interrupt_follow_up("First module: run again.");
            both_set.arrive_and_wait();
            seen_by_first = std::string(updater::interrupt_follow_up());
            updater::set_interrupt_follow_up({});
        });
        std::thread second([&] {
            ended_set.wait();
            updater::set_interrupt_follow_up("Second module: leave it powered.");
            both_set.arrive_and_wait();
            seen_by_second = std::string(updater::interrupt_follow_up());
            second_read.count_down();
            never.wait();  // still in its change when the process ends
        });
        second.detach();
        ended.join();
        first.join();
        second_read.wait();
        if (seen_by_first != "First module: run again." ||
            seen_by_second != "Second module: leave it powered." ||
            !updater::interrupt_follow_up().empty()) {
            _exit(4);
        }
        raise(SIGINT);
        raise(SIGINT);
        _exit(3);
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.err, "Interrupted\nSecond module: leave it powered.\n");
}

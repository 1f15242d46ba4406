// SIGINT, SIGTERM, SIGHUP, SIGPIPE and the grace period's SIGALRM; SIGXFSZ is ignored.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "cli/interrupt_end.h"
#include "cli/signals.h"
#include "common/interrupt.h"

namespace updater {
namespace {

using interrupt_end::prepared;

void write_all(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Only async-signal-safe calls below: write, clock_gettime, _exit, alarm. The steady clock counts
// on CLOCK_MONOTONIC, so the handler reads the same clock the run started on.
[[noreturn]] void end_interrupted() {
    write_all(STDERR_FILENO, interrupt_end::kMessage, sizeof interrupt_end::kMessage - 1);
    interrupt_end::Prepared& state = prepared();
    write_all(STDERR_FILENO, state.follow_up.data(), state.follow_up_length.load());
    if (state.armed.exchange(0) != 0) {
        ::timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long now_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
        char seconds[32];
        write_all(STDOUT_FILENO, interrupt_end::kEndHead, sizeof interrupt_end::kEndHead - 1);
        write_all(STDOUT_FILENO, seconds,
                  interrupt_end::format_milliseconds(
                      interrupt_end::elapsed_ms(state.started_ns, now_ns), seconds));
        write_all(STDOUT_FILENO, state.tail.data(), state.tail_length);
    }
    ::_exit(130);
}

extern "C" void on_interrupt_signal(int) {
    if (interrupt_requested()) {
        end_interrupted();
    }
    request_interrupt();
    ::alarm(INTERRUPT_GRACE_SECONDS);
}

// A closed standard output (the reader of a pipe went away) stops the run like Ctrl-C. Every
// further write to it raises the signal again, so repeats are not a second request to end at
// once: the run still stops at its next safe point, or when the grace period is over.
extern "C" void on_broken_pipe(int) {
    if (!interrupt_requested()) {
        request_interrupt();
        ::alarm(INTERRUPT_GRACE_SECONDS);
    }
}

extern "C" void on_grace_period_over(int) {
    end_interrupted();
}

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restart interrupted system calls: the operation in progress stops at its next check of
    // the flag, or the grace period ends the process.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_interrupt_handlers() {
    install(SIGINT, on_interrupt_signal);
    install(SIGTERM, on_interrupt_signal);
    install(SIGHUP, on_interrupt_signal);
    install(SIGPIPE, on_broken_pipe);
    install(SIGALRM, on_grace_period_over);
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG instead of the signal
    // ending the process: the write's own failure path removes its temporary file and says so.
    ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace updater

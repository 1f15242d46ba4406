#include "cli/signals.h"

#include <signal.h>
#include <unistd.h>

#include "common/interrupt.h"

namespace updater {
namespace {

constexpr char kMessage[] = "Interrupted\n";

// Only async-signal-safe calls below: write, _exit, alarm.
[[noreturn]] void end_interrupted() {
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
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
}

}  // namespace updater

// SIGINT, SIGTERM, SIGHUP, SIGPIPE and the grace period's SIGALRM; SIGXFSZ is ignored. When the
// grace period runs out (or a second signal comes), a thread of its own writes the run's last words
// and ends the process: a handler may only write what is ready, and the last words are composed
// then.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <thread>

#include "common/interrupt.h"
#include "common/interrupt_end.h"
#include "common/signals.h"

namespace updater {
namespace {

std::atomic<LastWordsWriter> last_words_writer{nullptr};

using interrupt_end::prepared;

// How long the last words may take before the handler ends the process without them.
constexpr long LAST_WORDS_SECONDS = 2;

// The handler wakes the thread of the last words through this pipe (write is
// async-signal-safe); -1 until the thread runs.
int last_words_pipe = -1;
std::atomic<int> last_words_asked{0};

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
void write_interrupted_line() {
    write_all(STDERR_FILENO, interrupt_end::kMessage, sizeof interrupt_end::kMessage - 1);
    interrupt_end::Prepared& state = prepared();
    write_all(STDERR_FILENO, state.follow_up.data(), state.follow_up_length.load());
}

// The "end" event prepared for a run on one port under --json, when it is armed.
void write_prepared_end() {
    interrupt_end::Prepared& state = prepared();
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
}

[[noreturn]] void end_interrupted() {
    write_interrupted_line();
    write_prepared_end();
    ::_exit(130);
}

// The grace period is over, or a second signal came: the thread of the last words ends the
// process. This thread stops where it is meanwhile, but only for as long as the last words may
// take (should it hold a lock they need, they wait for it); then, or when there is no such
// thread, or at one more signal, the handler ends the process itself.
void end_now() {
    if (last_words_pipe >= 0 && last_words_asked.exchange(1) == 0) {
        const char wake = 1;
        if (::write(last_words_pipe, &wake, 1) == 1) {
            constexpr long kStepNs = 50'000'000;
            const ::timespec step{0, kStepNs};
            for (long waited = 0; waited < LAST_WORDS_SECONDS * 1'000'000'000L; waited += kStepNs) {
                ::nanosleep(&step, nullptr);
            }
        }
    }
    end_interrupted();
}

void write_out(std::string_view text) {
    write_all(STDOUT_FILENO, text.data(), text.size());
}
void write_err(std::string_view text) {
    write_all(STDERR_FILENO, text.data(), text.size());
}

// The run's last words replace the prepared end event when a run registered them.
void before_last_words(bool registered) {
    if (registered) {
        prepared().armed = 0;  // the run's own end event is among the last words
    } else {
        write_prepared_end();
    }
}

[[noreturn]] void last_words(int wake_fd) {
    char wake = 0;
    while (::read(wake_fd, &wake, 1) < 0 && errno == EINTR) {
    }
    write_interrupted_line();
    if (const LastWordsWriter writer = last_words_writer.load()) {
        writer(write_out, write_err, before_last_words);
    } else {
        write_prepared_end();
    }
    ::_exit(130);
}

void start_last_words_thread() {
    int fds[2];
    if (last_words_pipe >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The thread takes no signal: a handler that stopped it would stop the last words.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread(last_words, fds[0]).detach();
        last_words_pipe = fds[1];
    } catch (const std::exception&) {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

extern "C" void on_interrupt_signal(int) {
    if (interrupt_requested()) {
        end_now();
        return;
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
    end_now();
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
    start_last_words_thread();
    install(SIGINT, on_interrupt_signal);
    install(SIGTERM, on_interrupt_signal);
    install(SIGHUP, on_interrupt_signal);
    install(SIGPIPE, on_broken_pipe);
    install(SIGALRM, on_grace_period_over);
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG instead of the signal
    // ending the process: the write's own failure path removes its temporary file and says so.
    ::signal(SIGXFSZ, SIG_IGN);
}

void set_last_words_writer(LastWordsWriter writer) {
    last_words_writer.store(writer);
}

}  // namespace updater

#include "cli/signals.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/interrupt.h"

namespace updater {
namespace {

constexpr char kMessage[] = "Interrupted\n";

// The --json "end" event the handler writes: `{"event":"end","t":` and the seconds, then the
// prepared rest. Filled before it is armed, only read by the handler.
constexpr char kEndHead[] = "{\"event\":\"end\",\"t\":";
std::array<char, 512> end_tail{};
std::size_t end_tail_length = 0;
::timespec end_started{};
volatile std::sig_atomic_t end_armed = 0;
// The line written after "Interrupted" (with its line end), while a command that has begun to
// change the module runs; empty otherwise.
std::array<char, 256> follow_up{};
volatile std::sig_atomic_t follow_up_length = 0;
std::string follow_up_text;
// The --json end event's hint when there is no follow-up line.
std::string default_hint;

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

// Seconds since `end_started`, rounded up to milliseconds so that "t" never falls behind an
// event written before; digits made by hand, as printf is not async-signal-safe.
std::size_t format_seconds(char* out) {
    ::timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns =
        (now.tv_sec - end_started.tv_sec) * 1'000'000'000LL + (now.tv_nsec - end_started.tv_nsec);
    long long ms = ns <= 0 ? 0 : (ns + 999'999) / 1'000'000;
    char digits[24];
    std::size_t count = 0;
    long long whole = ms / 1000;
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    std::size_t length = 0;
    while (count > 0) {
        out[length++] = digits[--count];
    }
    out[length++] = '.';
    out[length++] = static_cast<char>('0' + ms / 100 % 10);
    out[length++] = static_cast<char>('0' + ms / 10 % 10);
    out[length++] = static_cast<char>('0' + ms % 10);
    return length;
}

// Only async-signal-safe calls below: write, clock_gettime, _exit, alarm.
[[noreturn]] void end_interrupted() {
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
    write_all(STDERR_FILENO, follow_up.data(), static_cast<std::size_t>(follow_up_length));
    if (end_armed != 0) {
        end_armed = 0;
        char seconds[32];
        write_all(STDOUT_FILENO, kEndHead, sizeof kEndHead - 1);
        write_all(STDOUT_FILENO, seconds, format_seconds(seconds));
        write_all(STDOUT_FILENO, end_tail.data(), end_tail_length);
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

namespace {

// Fills the end event's tail; false when it does not fit (the event is then not written).
bool prepare_end_tail(std::string_view hint) {
    const nlohmann::json error = {
        {"class", "interrupted"}, {"message", "Interrupted"}, {"hint", std::string(hint)}};
    const std::string tail = ",\"status\":130,\"error\":" + error.dump() + "}\n";
    if (tail.size() > end_tail.size()) {
        return false;
    }
    std::memcpy(end_tail.data(), tail.data(), tail.size());
    end_tail_length = tail.size();
    return true;
}

}  // namespace

void set_interrupt_follow_up(std::string_view line) {
    follow_up_length = 0;
    follow_up_text.clear();
    if (!line.empty() && line.size() + 1 <= follow_up.size()) {
        follow_up_text = std::string(line);
        std::memcpy(follow_up.data(), line.data(), line.size());
        follow_up[line.size()] = '\n';
        follow_up_length = static_cast<std::sig_atomic_t>(line.size() + 1);
    }
    // A --json end event written by the handler carries the line as its hint.
    if (end_armed != 0) {
        end_armed = 0;
        end_armed = prepare_end_tail(follow_up_text.empty() ? std::string_view(default_hint)
                                                            : std::string_view(follow_up_text))
                        ? 1
                        : 0;
    }
}

std::string_view interrupt_follow_up() {
    return follow_up_text;
}

void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint) {
    end_armed = 0;
    default_hint = std::string(hint);
    if (!prepare_end_tail(follow_up_text.empty() ? hint : std::string_view(follow_up_text))) {
        return;
    }
    // The steady clock counts on CLOCK_MONOTONIC, which the handler reads.
    const auto since_boot = started.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
    end_started.tv_sec = static_cast<time_t>(seconds.count());
    end_started.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot - seconds).count());
    end_armed = 1;
}

void disarm_interrupt_end_event() {
    end_armed = 0;
}

void install_interrupt_handlers() {
    install(SIGINT, on_interrupt_signal);
    install(SIGTERM, on_interrupt_signal);
    install(SIGHUP, on_interrupt_signal);
    install(SIGPIPE, on_broken_pipe);
    install(SIGALRM, on_grace_period_over);
}

}  // namespace updater

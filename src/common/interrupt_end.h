#pragma once
// What the interrupt handlers of every platform share: the "Interrupted" line, and under --json
// the "end" event prepared in advance, since a handler may only write what is ready.
#include <array>
#include <atomic>
#include <cstddef>

namespace updater::interrupt_end {

inline constexpr char kMessage[] = "Interrupted\n";
inline constexpr char kEndHead[] = "{\"event\":\"end\",\"t\":";

struct Prepared {
    std::array<char, 512> tail{};
    std::size_t tail_length = 0;
    // The run's start on the steady clock, in nanoseconds since its epoch.
    long long started_ns = 0;
    std::atomic<int> armed{0};
    // The line written after "Interrupted" (with its line end) while a command that has begun
    // to change the module runs; empty otherwise.
    std::array<char, 256> follow_up{};
    std::atomic<std::size_t> follow_up_length{0};
};

Prepared& prepared();

// `ms` as seconds with three decimals ("12.345"), digits made by hand (no allocation, no
// locale); returns the length written to `out` (at most 24 bytes).
std::size_t format_milliseconds(long long ms, char* out);

// Milliseconds from `started_ns` to `now_ns`, rounded up so that "t" never falls behind an
// event written before.
inline long long elapsed_ms(long long started_ns, long long now_ns) {
    const long long ns = now_ns - started_ns;
    return ns <= 0 ? 0 : (ns + 999'999) / 1'000'000;
}

// Windows builds: the console event handler (Ctrl-C, Ctrl-Break, close, logoff, shutdown) installed
// by install_interrupt_handlers(); tests deliver events to it directly. Returns whether it took the
// event.
bool handle_console_event(unsigned long event);

}  // namespace updater::interrupt_end

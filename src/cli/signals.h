#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGPIPE handling for the updater process; on Windows, Ctrl-C,
// Ctrl-Break and the console closing, which end a run as SIGINT does.
#include <chrono>
#include <string_view>

namespace updater {

// How long an interrupted run may take to stop by itself before the process ends anyway.
inline constexpr unsigned INTERRUPT_GRACE_SECONDS = 1;

// The first signal records the request (see common/interrupt.h) and starts the grace period;
// when it runs out, or at a second signal, "Interrupted" is written on standard error and the
// process ends at once with status 130. SIGHUP (the terminal went away) is handled alike.
// SIGPIPE (standard output closed) records the request and starts the grace period once; its
// repeats, which every later write to the closed output raises, do not end the process early.
void install_interrupt_handlers();

// Under --json, a process that the handler ends writes the "end" event of an interrupted run to
// standard output first, so that the stream stays complete; "t" counts from `started`. The
// event's text is prepared here, since the handler may only write.
void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint);
// The run writes its own "end": the handler must not add another.
void disarm_interrupt_end_event();

}  // namespace updater

#pragma once
// SIGINT, SIGTERM, SIGHUP and SIGPIPE handling for the updater process.
namespace updater {

// How long an interrupted run may take to stop by itself before the process ends anyway.
inline constexpr unsigned INTERRUPT_GRACE_SECONDS = 1;

// The first signal records the request (see common/interrupt.h) and starts the grace period;
// when it runs out, or at a second signal, "Interrupted" is written on standard error and the
// process ends at once with status 130. SIGHUP (the terminal went away) is handled alike.
// SIGPIPE (standard output closed) records the request and starts the grace period once; its
// repeats, which every later write to the closed output raises, do not end the process early.
void install_interrupt_handlers();

}  // namespace updater

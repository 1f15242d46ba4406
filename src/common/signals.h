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
// Where the system limits file sizes (SIGXFSZ), a write past the limit fails as a write error.
void install_interrupt_handlers();

// Under --json, a process that the handler ends writes the "end" event of an interrupted run to
// standard output first, so that the stream stays complete; "t" counts from `started`. The
// event's text is prepared here, since the handler may only write.
void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint);
// The run writes its own "end": the handler must not add another.
void disarm_interrupt_end_event();

// Writes text without taking any lock (the platform's own write to the standard stream).
using RawWriter = void (*)(std::string_view text);
// What a process that the handler ends writes after "Interrupted": the run's last words, which
// the engine keeps. Runs on a thread of its own, never in a handler. Calls `before_writing`
// once it knows whether a run registered last words (which then hold the run's end event in
// place of the one armed above), then writes them through `out` and `err`.
using LastWordsWriter = void (*)(RawWriter out, RawWriter err,
                                 void (*before_writing)(bool registered));
// Sets the writer of the last words; none (the default): only the armed end event is written.
void set_last_words_writer(LastWordsWriter writer);

// A line that says what an interrupted command leaves behind and what to do about it, set by
// a command once it begins to change the module (empty: none). Written after "Interrupted",
// whether the run stops by itself or the handler ends it, and the hint of an interrupted
// run's --json "end" event.
void set_interrupt_follow_up(std::string_view line);
// The follow-up of commands that leave out what the module already holds (flash, copy -r).
inline constexpr std::string_view RESUME_AFTER_INTERRUPT =
    "Running the same command again resumes: the regions already on the module are skipped.";
std::string_view interrupt_follow_up();

}  // namespace updater

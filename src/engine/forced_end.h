#pragma once
// The last words of a process that an interrupt ends before its run stopped by itself (the
// grace period ran out, or a second Ctrl-C came): the "end" event of every module still going,
// the summary, one --record line for each of them (outcome "interrupted") and the summary lines.
// A run registers here what those need as it goes; the last words read only that, under a lock
// of this registry that no thread holds across any input or output, so a module stuck in a read
// or a write, holding the locks of its streams, cannot hold them up.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_events.h"
#include "engine/run_record.h"

namespace updater::forced_end {

// The run of the process, once its command line is read.
struct Run {
    bool json = false;                  // --json: the events are on standard output
    bool several = false;               // several ports: schema 2, a summary and the rerun line
    std::optional<std::string> record;  // --record FILE
    // The line that runs the command again on the given ports, as the front end would take it;
    // empty: there is none.
    std::function<std::string(std::span<const std::string> ports)> rerun_line;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Starts the registry afresh for `run`.
void begin_run(Run run);
// The run is over and has written all it had to: no last words but the "Interrupted" line.
void end_run();

// A module of the run: its port, what its "start" event tells, and its --record line so far.
// Returns its index.
std::size_t add_module(const std::string& port, const RunFacts& start, RecordEntry record);
// What the module's --record line says once more is known (its MAC, chip, flash size).
void update_record(std::size_t module, RecordEntry record);
// Its "start" event is out.
void json_started(std::size_t module);
// The module is about to write its own "end" and --record line: from here on they are its to
// write, and its event stream may write past the start of the last words. Once the last words
// are underway this never returns: the process ends with them.
void claim_end(std::size_t module);
// The module wrote its end: how it came out, for the summary of the last words.
void finished(std::size_t module, int status, bool duplicate_mac, bool recorded);
// The run is about to write its summary (every module has finished); never returns once the
// last words are underway.
void claim_summary();

// True once the last words are being written: from then on event streams drop their events,
// but for those that claimed their end or the summary before.
bool underway();

// What the last words write, composed by take_last_words.
struct LastWords {
    bool registered = false;            // a run was registered: `out` holds its events
    std::string out;                    // events for standard output (under --json)
    std::string err;                    // the summary lines for standard error
    std::optional<std::string> record;  // the --record file
    std::vector<std::string> record_lines;
};

// Composes the last words at `now`, marks them underway and every module still going as
// ended by them. A module that is writing its own end just then is given a moment to finish.
LastWords take_last_words(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Writes `words` with the given writers of standard output and standard error (the platform's
// own, which take no lock), appending the record lines to the record file first; a record
// that cannot be written says so on standard error.
using RawWriter = void (*)(std::string_view text);
void write_last_words(const LastWords& words, RawWriter out, RawWriter err);

}  // namespace updater::forced_end

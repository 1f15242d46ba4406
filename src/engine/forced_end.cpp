#include "engine/forced_end.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/interrupt_end.h"
#include "common/printable.h"
#include "common/signals.h"
#include "engine/error_report.h"
#include "engine/many_ports.h"
#include "engine/run_steps.h"

namespace updater::forced_end {
namespace {

enum class State {
    Running,    // the module works; the last words would end it
    Finishing,  // it writes its own end now
    Finished,   // its end is out
    Ended,      // the last words ended it
};

struct Slot {
    std::string port;
    RunFacts start;
    RecordEntry record;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    State state = State::Running;
    bool json_started = false;
    int status = 0;
    bool duplicate_mac = false;
    bool recorded = true;
};

// Held only to copy a few fields in or out: never across input or output.
struct Registry {
    std::mutex mutex;
    std::optional<Run> run;
    std::vector<Slot> slots;
    bool summary_claimed = false;
};

Registry& registry() {
    // Never destroyed: a module thread may still report while the process ends.
    static Registry* const instance = new Registry;
    return *instance;
}

std::atomic<bool> last_words_underway{false};

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// The follow-up line the handler holds (what an interrupted change leaves behind), as the
// hint of the modules' "end" events; the class's own advice when there is none.
std::string interrupted_hint() {
    const interrupt_end::Prepared& state = interrupt_end::prepared();
    const std::size_t length = state.follow_up_length.load();
    if (length > 1) {
        return std::string(state.follow_up.data(), length - 1);
    }
    return std::string(error_class_hint(ErrorClass::Interrupted));
}

bool any_finishing(Registry& r) {
    const std::lock_guard lock(r.mutex);
    for (const Slot& slot : r.slots) {
        if (slot.state == State::Finishing) {
            return true;
        }
    }
    return false;
}

// The last words as the signal handling writes them, once the grace period has run out.
void write_forced_end(RawWriter out, RawWriter err, void (*before_writing)(bool registered)) {
    const LastWords words = take_last_words();
    before_writing(words.registered);
    write_last_words(words, out, err);
}

}  // namespace

void begin_run(Run run) {
    set_last_words_writer(write_forced_end);
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.run = std::move(run);
    r.slots.clear();
    r.summary_claimed = false;
    last_words_underway = false;
}

void end_run() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.run.reset();
    r.slots.clear();
}

std::size_t add_module(const std::string& port, const RunFacts& start, RecordEntry record) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    Slot slot;
    slot.port = port;
    slot.start = start;
    slot.record = std::move(record);
    r.slots.push_back(std::move(slot));
    return r.slots.size() - 1;
}

void update_record(std::size_t module, RecordEntry record) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (module < r.slots.size()) {
        r.slots[module].record = std::move(record);
    }
}

void json_started(std::size_t module) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (module < r.slots.size()) {
        r.slots[module].json_started = true;
    }
}

void claim_end(std::size_t module) {
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        if (!last_words_underway && module < r.slots.size()) {
            r.slots[module].state = State::Finishing;
            return;
        }
        if (module >= r.slots.size()) {
            return;
        }
    }
    wait_for_the_end();
}

void finished(std::size_t module, int status, bool duplicate_mac, bool recorded) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (module < r.slots.size()) {
        Slot& slot = r.slots[module];
        slot.state = State::Finished;
        slot.status = status;
        slot.duplicate_mac = duplicate_mac;
        slot.recorded = recorded;
    }
}

void claim_summary() {
    Registry& r = registry();
    {
        const std::lock_guard lock(r.mutex);
        if (!last_words_underway) {
            r.summary_claimed = true;
            return;
        }
    }
    wait_for_the_end();
}

bool underway() {
    return last_words_underway.load();
}

LastWords take_last_words(std::chrono::steady_clock::time_point now) {
    last_words_underway = true;
    Registry& r = registry();
    // A module that writes its own end just now is given a moment; one stuck in that write is
    // left as it is.
    for (int i = 0; i < 20 && any_finishing(r); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard lock(r.mutex);
    LastWords words;
    if (!r.run) {
        return words;
    }
    const Run& run = *r.run;
    words.registered = true;
    words.record = run.record;
    const ErrorReport report{ErrorClass::Interrupted, "Interrupted", interrupted_hint()};
    std::ostringstream out;
    const auto clock = [now] { return now; };
    std::vector<ModuleEnd> ends;
    for (Slot& slot : r.slots) {
        if (slot.state == State::Finished) {
            ends.push_back({slot.port, slot.status, slot.duplicate_mac, slot.recorded});
            continue;
        }
        ends.push_back({slot.port, run_steps::kInterrupted, false, true});
        // A module still writing its own end after the moment it was given is stuck there:
        // its record line may be what it is stuck on, and its events are dropped from now on.
        const bool stuck_in_its_end = slot.state == State::Finishing;
        slot.state = State::Ended;
        if (run.json) {
            JsonEventStream events(out, clock);
            events.write_past_the_end();
            events.count_from(run.started);
            events.set_schema(run.several ? JSON_SCHEMA_SEVERAL_PORTS : JSON_SCHEMA_VERSION);
            if (run.several) {
                events.set_port(slot.port);
            }
            events.remember(slot.start);
            if (slot.json_started) {
                events.mark_started();
            }
            events.end(run_steps::kInterrupted, report,
                       run.several ? std::optional<std::string>("interrupted") : std::nullopt);
        }
        if (run.record && !stuck_in_its_end) {
            RecordEntry entry = slot.record;
            entry.outcome = "interrupted";
            entry.error_class = std::string(error_class_name(ErrorClass::Interrupted));
            entry.seconds = std::chrono::duration<double>(now - slot.started).count();
            if (entry.package && !entry.package_sha256) {
                entry.package_sha256 = run_steps::package_digest(*entry.package);
            }
            words.record_lines.push_back(record_line(entry));
        }
    }
    if (run.several && !r.summary_claimed) {
        const RunSummary summary = summarize(ends);
        std::optional<std::string> rerun;
        if (!summary.rerun_ports.empty() && run.rerun_line) {
            rerun = run.rerun_line(summary.rerun_ports);
        }
        for (const std::string& line : summary_lines(summary, run.record, rerun)) {
            words.err += line + "\n";
        }
        if (run.json) {
            JsonEventStream events(out, clock);
            events.write_past_the_end();
            events.count_from(run.started);
            events.set_schema(JSON_SCHEMA_SEVERAL_PORTS);
            events.summary(summary.counts, summary.status, rerun);
        }
    }
    words.out = out.str();
    return words;
}

void write_last_words(const LastWords& words, RawWriter out, RawWriter err) {
    out(words.out);
    std::string err_text;
    if (words.record) {
        for (const std::string& line : words.record_lines) {
            try {
                files::append_line(*words.record, line);
            } catch (const std::exception& e) {
                err_text +=
                    printable_lines(std::string("Exception: Cannot record the run: ") + e.what()) +
                    "\n";
                break;
            }
        }
    }
    err(err_text + words.err);
}

}  // namespace updater::forced_end

/*
 * Turns what a run reports into JSON lines on one output stream. Reporter calls keep a stack of
 * operations and become "progress" events, while notes become events named after their kind. These
 * go through emit, which puts a missing "start" in front, and then write_line, which adds the
 * common keys and flushes; the summary goes straight to write_line. Schema, port and start moment
 * are read as lines are written, so they must be set before the first event.
 */
#include "engine/json_events.h"

#include <cerrno>
#include <cmath>

#include "common/interrupt.h"
#include "engine/forced_end.h"

namespace updater {
namespace {

// Texts can hold bytes from a package or the module that are not UTF-8; they are replaced
// rather than failing the event.
std::string dump(const nlohmann::ordered_json& event) {
    // The indent of -1 keeps the object on one line, and line breaks inside texts are escaped, so
    // one event is exactly one line.
    return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Converts whichever alternative the field holds by its own type, so a number stays a JSON number
// rather than becoming text.
nlohmann::ordered_json field_value(const NoteField& field) {
    return std::visit([](const auto& value) { return nlohmann::ordered_json(value); }, field.value);
}

}  // namespace

// started_ is initialized by calling clock_, so clock_ must stay declared before it. The stream is
// held by reference and must outlive this object.
JsonEventStream::JsonEventStream(std::ostream& out, Clock clock)
    : out_(out), clock_(std::move(clock)), started_(clock_()) {}

double JsonEventStream::seconds_since_start() const {
    // Rounds to milliseconds: 1.23456 s becomes 1234.56, then 1235, and is written as 1.235.
    const double seconds = std::chrono::duration<double>(clock_() - started_).count();
    return std::round(seconds * 1000.0) / 1000.0;
}

void JsonEventStream::emit(std::string_view event, nlohmann::ordered_json fields) {
    // The exception for "start" ends the recursion, since start() itself writes through emit.
    if (!start_written_ && event != "start") {
        start(facts_);  // every stream opens with "start"
    }
    write_line(event, std::move(fields));
}

void JsonEventStream::write_line(std::string_view event, nlohmann::ordered_json fields) {
    if (!past_the_end_ && forced_end::underway()) {
        return;  // the last words tell how this run ended
    }
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    line["event"] = event;
    line["t"] = seconds_since_start();
    if (port_) {
        line["port"] = *port_;
    }
    // emplace leaves an existing key alone, so "event", "t" and the stream's own port win over a
    // field of the same name.
    for (auto& [name, value] : fields.items()) {
        line.emplace(name, std::move(value));
    }
    out_ << dump(line) << '\n';
    out_.flush();
    if (!out_.good()) {
        // Nobody reads the events any more: stop the run as an interrupt does.
        if (errno == EPIPE) {
            request_interrupt();
        }
        // Without clearing the error state, the stream would ignore every later write.
        out_.clear();
    }
}

void JsonEventStream::start(const RunFacts& facts) {
    // The facts are kept even when "start" is already out; a second call writes nothing.
    facts_ = facts;
    if (start_written_) {
        return;
    }
    start_written_ = true;
    if (on_start_) {
        on_start_();
    }
    nlohmann::ordered_json fields = {{"schema", schema_}, {"version", UPDATER_VERSION}};
    if (facts.command) {
        fields["command"] = *facts.command;
    }
    if (facts.port) {
        fields["port"] = *facts.port;
    }
    if (facts.mode) {
        fields["mode"] = *facts.mode;
    }
    if (facts.speed) {
        fields["speed"] = *facts.speed;
    }
    emit("start", std::move(fields));
}

void JsonEventStream::summary(const SummaryCounts& counts, int status,
                              const std::optional<std::string>& rerun) {
    nlohmann::ordered_json fields = {{"schema", schema_},
                                     {"ok", counts.ok},
                                     {"failed", counts.failed},
                                     {"interrupted", counts.interrupted},
                                     {"duplicate_mac", counts.duplicate_mac},
                                     {"not_recorded", counts.not_recorded},
                                     {"status", status}};
    if (rerun) {
        fields["rerun"] = *rerun;
    }
    // Bypasses emit, which would otherwise put a "start" before the summary.
    write_line("summary", std::move(fields));
}

void JsonEventStream::end(int status, const std::optional<ErrorReport>& error,
                          const std::optional<std::string>& outcome) {
    nlohmann::ordered_json fields = {{"status", status}};
    if (outcome) {
        fields["outcome"] = *outcome;
    }
    if (error) {
        fields["error"] = {{"class", error_class_name(error->error_class)},
                           {"message", error->message},
                           {"hint", error->hint}};
    }
    emit("end", std::move(fields));
}

void JsonEventStream::begin(Phase phase, std::string_view target, std::uint64_t total) {
    operations_.push_back(Operation{phase, std::string(target), total});
}

void JsonEventStream::advance(std::uint64_t done, std::string_view) {
    if (operations_.empty()) {
        return;
    }
    // Progress always belongs to the innermost open operation.
    Operation& operation = operations_.back();
    // Stored before the rate check, so finish() can still send a step that is held back here.
    operation.done = done;
    const auto now = clock_();
    const auto last = last_progress_.find(operation.phase);
    const bool final = done >= operation.total;
    // The limit is 1000 / 10 = 100 ms per phase. With steps at 0, 50 and 120 ms, the first and
    // third go out and the second is held, unless it reaches the total. Operations of the same
    // phase share this clock.
    const bool due =
        last == last_progress_.end() ||
        now - last->second >= std::chrono::milliseconds(1000 / MAX_PROGRESS_PER_SECOND);
    if (!final && !due) {
        operation.unsent = true;
        return;
    }
    last_progress_[operation.phase] = now;
    operation.unsent = false;
    emit_progress(operation);
}

void JsonEventStream::finish() {
    if (operations_.empty()) {
        return;
    }
    // The last step of an operation is always told, even when the rate limit held it back.
    if (operations_.back().unsent) {
        // A step that reached the total was sent by advance and left unsent false, so it is not
        // repeated here.
        last_progress_[operations_.back().phase] = clock_();
        emit_progress(operations_.back());
    }
    operations_.pop_back();
}

void JsonEventStream::emit_progress(const Operation& operation) {
    emit("progress", {{"phase", phase_name(operation.phase)},
                      {"target", operation.target},
                      {"done", operation.done},
                      {"total", operation.total}});
}

void JsonEventStream::note(const Note& note) {
    // A result is its named fields; its text is for people ("Erasing entire flash").
    if (note.kind == NoteKind::Result && note.fields.empty()) {
        return;
    }
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    if (note.kind == NoteKind::Skipped || note.kind == NoteKind::Warning) {
        fields["message"] = note.message;
    }
    // The first field of a name wins, and "message" of a skipped or warning note cannot be
    // replaced by a field.
    for (const NoteField& field : note.fields) {
        // The event's own keys cannot be overwritten by a field.
        if (field.name != "event" && field.name != "t" && !fields.contains(field.name)) {
            fields[field.name] = field_value(field);
        }
    }
    switch (note.kind) {
        case NoteKind::Connected:
            emit("connected", std::move(fields));
            break;
        case NoteKind::Skipped:
            emit("skipped", std::move(fields));
            break;
        case NoteKind::Warning:
            emit("warning", std::move(fields));
            break;
        case NoteKind::Result:
            emit("result", std::move(fields));
            break;
    }
}

}  // namespace updater

#pragma once
// The --json event stream: one JSON object per line on standard output, each with "event" and
// "t" (seconds since the run started, from a monotonic clock). A run writes "start" first and
// "end" last; in between the reporter's operations and notes become "progress", "connected",
// "skipped", "warning" and "result" events. docs/json-output.md describes every event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/reporter.h"
#include "engine/error_report.h"

namespace updater {

// Raised when the event format changes in a way that breaks readers (only fields are added
// without raising it).
inline constexpr int JSON_SCHEMA_VERSION = 1;
// The schema of a run on several modules: every event carries "port", each module's events run
// from its own "start" to its own "end", and a final "summary" counts the outcomes.
inline constexpr int JSON_SCHEMA_SEVERAL_PORTS = 2;

// What "start" tells about the run; what is not known yet, or does not apply, stays absent.
struct RunFacts {
    std::optional<std::string> command;
    std::optional<std::string> port;
    std::optional<std::string> mode;  // "ftdi" or "pic"
    std::optional<std::uint32_t> speed;
};

// How the modules of a run on several ports ended, as its summary counts them.
struct SummaryCounts {
    int ok = 0;
    int failed = 0;
    int interrupted = 0;
    int duplicate_mac = 0;  // left out: another port had reached a module with the same MAC
    int not_recorded = 0;   // of the ok: done, but their --record line could not be written
};

class JsonEventStream final : public Reporter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // At most this many progress events a second for each phase; the last of an operation
    // always goes out.
    static constexpr int MAX_PROGRESS_PER_SECOND = 10;

    explicit JsonEventStream(std::ostream& out, Clock clock = std::chrono::steady_clock::now);

    // Remembers what is known of the run so far, for a "start" written later.
    void remember(const RunFacts& facts) { facts_ = facts; }
    // Writes "start" (once). Any other event written before it writes it first, with the facts
    // remembered until then.
    void start(const RunFacts& facts);
    // Called once "start" is about to go out.
    void on_start(std::function<void()> callback) { on_start_ = std::move(callback); }
    bool start_written() const { return start_written_; }
    // The run's "start" went out already, through another stream object.
    void mark_started() { start_written_ = true; }
    // Writes its events even once the last words of an interrupt are underway: the stream that
    // writes them, or one whose run claimed its end before them. Any other stream drops its
    // events from then on.
    void write_past_the_end() { past_the_end_ = true; }
    // Writes "end" with the exit status and, for a failure, the error; a module of several
    // also tells its outcome ("ok", "failed", "duplicate-mac", ...).
    void end(int status, const std::optional<ErrorReport>& error,
             const std::optional<std::string>& outcome = std::nullopt);
    // The moment "t" counts from.
    std::chrono::steady_clock::time_point started() const { return started_; }
    // Counts "t" from `moment` instead (the modules of one run share the run's start).
    void count_from(std::chrono::steady_clock::time_point moment) { started_ = moment; }
    // The schema "start" names (JSON_SCHEMA_VERSION unless set).
    void set_schema(int schema) { schema_ = schema; }
    int schema() const { return schema_; }
    // Every event carries this port (schema 2).
    void set_port(std::string port) { port_ = std::move(port); }
    // The stream the events go to.
    std::ostream& stream() { return out_; }
    // The last line of a run on several modules; written without a "start" before it.
    void summary(const SummaryCounts& counts, int status, const std::optional<std::string>& rerun);

    void begin(Phase phase, std::string_view target, std::uint64_t total) override;
    void advance(std::uint64_t done, std::string_view text) override;
    void finish() override;
    void note(const Note& note) override;

  private:
    struct Operation {
        Phase phase;
        std::string target;
        std::uint64_t total;
        std::uint64_t done = 0;
        bool unsent = false;  // the last advance was held back by the rate limit
    };

    void emit(std::string_view event, nlohmann::ordered_json fields);
    void write_line(std::string_view event, nlohmann::ordered_json fields);
    void emit_progress(const Operation& operation);
    double seconds_since_start() const;

    std::ostream& out_;
    Clock clock_;
    std::chrono::steady_clock::time_point started_;
    bool start_written_ = false;
    bool past_the_end_ = false;
    std::function<void()> on_start_;
    int schema_ = JSON_SCHEMA_VERSION;
    std::optional<std::string> port_;
    RunFacts facts_;
    std::vector<Operation> operations_;
    std::map<Phase, std::chrono::steady_clock::time_point> last_progress_;
};

}  // namespace updater

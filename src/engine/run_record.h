#pragma once
// --record FILE: the production log a line keeps. Every module a run works on appends one JSON
// object on one line: when, where, which module, what was asked, what came of it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace updater {

struct RecordEntry {
    std::chrono::system_clock::time_point started;
    std::optional<std::string> port;  // absent for a run refused before its ports were known
    std::optional<std::string> usb_location;
    std::optional<std::string> mac;
    std::optional<std::string> chip;
    std::optional<std::int64_t> flash_size;
    // The link speed the run worked at (with -s auto, the one it settled on).
    std::optional<std::uint32_t> speed;
    std::string command;
    std::optional<std::string> package;         // the package file flashed, as given
    std::optional<std::string> package_sha256;  // its SHA-256, 64 lower-case hexadecimal digits
    std::string outcome;                        // "ok", "failed", "interrupted", "input-error"
    std::optional<std::string> error_class;     // absent on success
    double seconds = 0;
};

// The moment as "2026-12-16T23:45:06Z".
std::string utc_iso8601(std::chrono::system_clock::time_point moment);

// The outcome a run's exit status and error class stand for.
std::string record_outcome(int status, bool input_error);

// The entry as one line of JSON (without the line end): time, port, usb_location, mac, chip,
// flash_size, speed, command, package, package_sha256, version, outcome, error_class, seconds; what
// is not known is null.
std::string record_line(const RecordEntry& entry);

// Appends entries to the record file, one whole line each, also from several threads.
class RunRecord {
  public:
    explicit RunRecord(std::string path) : path_(std::move(path)) {}
    // Throws Failure when the file cannot be written.
    void append(const RecordEntry& entry);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::mutex mutex_;
};

}  // namespace updater

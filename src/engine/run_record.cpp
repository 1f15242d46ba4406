#include "engine/run_record.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"

namespace updater {
namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string utc_iso8601(std::chrono::system_clock::time_point moment) {
    const auto days = std::chrono::floor<std::chrono::days>(moment);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(moment - days)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string record_outcome(int status, bool input_error) {
    if (status == 0) {
        return "ok";
    }
    if (status == 130) {
        return "interrupted";
    }
    return input_error ? "input-error" : "failed";
}

std::string record_line(const RecordEntry& e) {
    const nlohmann::ordered_json line = {
        {"time", utc_iso8601(e.started)},
        {"port", or_null(e.port)},
        {"usb_location", or_null(e.usb_location)},
        {"mac", or_null(e.mac)},
        {"chip", or_null(e.chip)},
        {"flash_size", or_null(e.flash_size)},
        {"speed", or_null(e.speed)},
        {"command", e.command},
        {"package", or_null(e.package)},
        {"package_sha256", or_null(e.package_sha256)},
        {"version", UPDATER_VERSION},
        {"outcome", e.outcome},
        {"error_class", or_null(e.error_class)},
        {"seconds", std::round(e.seconds * 1000.0) / 1000.0},
    };
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RunRecord::append(const RecordEntry& entry) {
    const std::string line = record_line(entry);
    const std::lock_guard lock(mutex_);
    files::append_line(path_, line);
}

}  // namespace updater

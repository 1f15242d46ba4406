#pragma once
// Where the user's own files live, and the calendar time in UTC: what differs between platforms
// in naming the files the tool keeps between runs.
#include <ctime>
#include <filesystem>
#include <optional>

namespace updater {

// The folder for state kept between runs: XDG_STATE_HOME when it is set to an absolute path (on
// every platform: tests and users point it elsewhere), otherwise ~/.local/state on POSIX (the home
// folder from HOME, else the user database) and the local application data folder on Windows
// (%LOCALAPPDATA%). Nothing when none of these is known.
std::optional<std::filesystem::path> user_state_folder();

// The calendar time of `seconds` in UTC.
std::tm utc_calendar_time(std::time_t seconds);

}  // namespace updater

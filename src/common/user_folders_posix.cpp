/*
 * Finds the folder for kept state from the environment first and the user database last, and
 * splits a time into UTC fields.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/user_folders.h"

namespace updater {

std::optional<std::filesystem::path> user_state_folder() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    // An unset and an empty HOME count the same; only then is the user database asked.
    if (home == nullptr || home[0] == '\0') {
        if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) {
            home = entry->pw_dir;
        }
    }
    if (home == nullptr || home[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "state";
}

std::tm utc_calendar_time(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return utc;
}

}  // namespace updater

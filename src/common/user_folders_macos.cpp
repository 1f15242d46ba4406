// macOS: state under ~/Library/Application Support, where Mac programs keep theirs.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/macos_state_folder.h"
#include "common/user_folders.h"

namespace updater {

std::optional<std::filesystem::path> user_state_folder() {
    const passwd* entry = ::getpwuid(::getuid());
    return macos::state_folder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"),
                               entry != nullptr ? entry->pw_dir : nullptr);
}

std::tm utc_calendar_time(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return utc;
}

}  // namespace updater

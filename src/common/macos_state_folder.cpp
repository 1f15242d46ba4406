/*
 * Chooses the state folder from its three arguments alone, taking the first usable one in order.
 */
#include "common/macos_state_folder.h"

namespace updater::macos {

std::optional<std::filesystem::path> state_folder(const char* xdg_state_home, const char* home,
                                                  const char* database_home) {
    if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
        return std::filesystem::path(xdg_state_home);
    }
    if (home == nullptr || home[0] == '\0') {
        home = database_home;
    }
    // Checked again because database_home may be null or empty too; an empty home would yield the
    // relative path "Library/Application Support".
    if (home == nullptr || home[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library" / "Application Support";
}

}  // namespace updater::macos

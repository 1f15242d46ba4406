#pragma once
// Where macOS keeps the tool's state: pure logic, so that it is tested on any platform.
#include <filesystem>
#include <optional>

namespace updater::macos {

// XDG_STATE_HOME when it is an absolute path (tests and users point it elsewhere), otherwise
// "<home>/Library/Application Support" (the folder user_state_folder() names; the tool adds its
// own "updater" below it). `home` is HOME, or the user database's entry when HOME is unset or
// empty; nothing when neither gives a home folder.
std::optional<std::filesystem::path> state_folder(const char* xdg_state_home, const char* home,
                                                  const char* database_home);

}  // namespace updater::macos

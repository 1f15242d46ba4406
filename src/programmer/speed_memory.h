#pragma once
// The link speed `-s auto` last settled on for each adapter, kept in the state folder
// ($XDG_STATE_HOME/updater/link-speeds.json, default ~/.local/state/...) so that the next run on
// that adapter starts there, and `-c -s auto` attaches at the speed a `-x -s auto` run left the
// stub at. Several runs (and the modules of one run) update the file at once: each update
// happens under a lock and replaces the file whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace updater {

class SpeedMemory {
  public:
    explicit SpeedMemory(std::filesystem::path folder);
    // The state folder's; nothing when no state folder is known.
    static std::optional<SpeedMemory> in_state_folder();

    // The speed remembered for `key`, if any. A missing or unreadable file remembers nothing.
    std::optional<std::uint32_t> recall(const std::string& key) const;
    // Remembers `baud` for `key`, keeping what the file holds for other keys. Throws
    // files::StateFileError.
    void remember(const std::string& key, std::uint32_t baud) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

}  // namespace updater

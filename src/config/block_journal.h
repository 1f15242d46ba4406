#pragma once
// The host-side journal of configuration blocks. The block holds keys nobody can recreate, so
// before any command changes a byte of its sector the block is saved on this computer:
// $XDG_STATE_HOME/updater/blocks/<WMAC>/<UTC time>.cb (default ~/.local/state/...), one file per
// distinct copy in the `cb` backup format, mode 0600 in 0700 folders, written atomically.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "programmer/device_programmer.h"

namespace updater {

// The sector saved before a change: where the built-in table keeps the block, whatever a
// package's table says, since that is where the module's firmware looks for it.
inline constexpr std::uint32_t JOURNALED_SECTOR_START = 0x3FF000;
inline constexpr std::uint32_t JOURNALED_SECTOR_SIZE = 0x1000;

// True when [start, start + length) shares a byte with the journaled sector.
bool touches_journaled_sector(std::uint64_t start, std::uint64_t length);

struct JournalCopy {
    std::filesystem::path path;
    Bytes block;
    std::string saved_at;  // "2026-12-16 06:45:07 UTC"
};

// The copies of one module, in one folder. Throws Failure (with the path and the reason) when
// a copy cannot be written.
class BlockJournal {
  public:
    // At least this many distinct copies are kept per module; older ones are removed.
    static constexpr std::size_t KEEP_DISTINCT = 50;

    // `module_folder` and the folders above it up to `private_top` (when given) are created
    // and made private; folders above those are left as they are.
    explicit BlockJournal(std::filesystem::path module_folder,
                          std::filesystem::path private_top = {});
    // The folder for a module under the user's state folder: XDG_STATE_HOME when it is set to
    // an absolute path, otherwise ~/.local/state. Throws Failure when there is no home folder.
    static BlockJournal for_module(const std::string& wmac);

    const std::filesystem::path& folder() const { return folder_; }
    // The newest copy, if any.
    std::optional<JournalCopy> newest() const;
    // Saves the block unless it equals the newest copy. Returns the file written, or nothing
    // when the newest copy already held these bytes.
    std::optional<std::filesystem::path> save(std::span<const std::uint8_t> block,
                                              std::chrono::system_clock::time_point now);

  private:
    std::vector<std::filesystem::path> copies_newest_first() const;
    void prune() const;

    std::filesystem::path folder_;
    std::filesystem::path private_top_;
};

// Saves `block` (the module's journaled sector, just read) before a command changes it; a
// blank block is not saved, there is nothing in it to lose. -d names the file. A copy that
// cannot be written is a Failure, raised before the caller touches the module.
void save_block_before_change(DeviceProgrammer& prog, std::span<const std::uint8_t> block);
// Reads the journaled sector, warns when it is blank, and saves it as above.
void read_and_save_block(DeviceProgrammer& prog);
// When the block is blank (all 0xFF) and the journal holds a copy for this module, prints the
// warning that names the copy and the command that restores it.
void warn_if_block_blank(DeviceProgrammer& prog, std::span<const std::uint8_t> block);

}  // namespace updater

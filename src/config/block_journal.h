#pragma once
// The host-side journal of configuration blocks. The block holds keys nobody can recreate, so
// before any command changes a byte of its sector the block is saved on this computer:
// $XDG_STATE_HOME/updater/blocks/<WMAC>/<number>-<UTC time>.cb (default ~/.local/state/...), one
// file per copy in the `cb` backup format, mode 0600 in 0700 folders, written atomically. The
// number orders the copies; the time is for a person.
//
// Next to the copies, one intent entry (`pending.entry`) records a change that has begun and not
// yet been verified: the sector as it was and as the change means to leave it. A later run that
// reads the block settles it first: the change did not happen, it happened, it was cut off half
// done (the block is damaged: named, and never spread), or the block changed since.
// docs/block-journal.md describes the files for users. This unit is the journal's store and the
// settling rule; a run's use of it around a change is config/block_change.h.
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
// True when [start, start + length) holds every byte of the journaled sector.
bool covers_journaled_sector(std::uint64_t start, std::uint64_t length);
// The sector `before` once `data` is written at flash address `offset` over it.
Bytes sector_after_write(std::span<const std::uint8_t> before, std::uint64_t offset,
                         std::span<const std::uint8_t> data);

struct JournalCopy {
    std::filesystem::path path;
    Bytes block;
    std::string saved_at;  // "2026-12-16 06:45:07 UTC"
};

// The time stamp of `now` that names a copy saved then and an entry begun then
// ("2026-12-16T06-45-07.123Z").
std::string journal_stamp(std::chrono::system_clock::time_point now);

// A change of the sector that began and was not yet seen through.
struct JournalEntry {
    std::string started;  // "2026-12-16T06-45-07.123Z", the time as copy names hold it
    std::string command;  // what made the change, as the user typed it ("wifi", "cb -r", ...)
    Bytes before;         // the sector as it was
    Bytes intended;       // the sector as the change means to leave it
    // The states a change that rewrites the sector more than once (a package) leaves it in
    // between, in order: a cut in a later rewrite starts from one of these, not from `before`.
    std::vector<Bytes> stages;
    // The copy of `before` in the same folder, or the newest good copy when `before` is not one
    // worth keeping (blank or damaged); empty when there is none.
    std::string before_copy;
    bool damaged = false;  // a later run found it cut off half done

    // "2026-12-16 06:45:07 UTC"
    std::string started_at() const;
};

// What a pending entry means for the sector as it is now. NOR flash is erased by setting bits
// and programmed by clearing them, so a change cut off in an erase leaves every byte a
// bit-superset of the state it erased ((b & ref) == ref), and one cut off in a program every
// byte a bit-superset of the state it programmed. A change from outside that only sets bits
// (a field blanked to 0xFF) looks the same: it is taken as damage, the safe side.
enum class Settlement {
    NotApplied,    // the sector equals `before`
    Applied,       // the sector equals `intended`
    Damaged,       // every byte a bit-superset of before, intended or a stage: cut off, it seems
    ChangedSince,  // anything else: the module's firmware or another computer changed it
};
Settlement settle(std::span<const std::uint8_t> sector, const JournalEntry& entry);

// The copies and the entry of one module, in one folder. Throws Failure (with the path, the
// reason and how to choose another folder) when the folder cannot be written.
class BlockJournal {
  public:
    // Copies kept per module. They hold Wi-Fi passwords and keys, so few are kept: enough to
    // step back over a handful of changes. A copy an entry names, and the newest, always stay.
    static constexpr std::size_t KEEP_COPIES = 8;

    // `module_folder` and the folders above it up to `private_top` (when given) are created
    // and made private; folders above those are left as they are.
    explicit BlockJournal(std::filesystem::path module_folder,
                          std::filesystem::path private_top = {});
    // The folder for a module under the user's state folder: XDG_STATE_HOME when it is set to
    // an absolute path, otherwise ~/.local/state. Throws Failure when there is no home folder.
    static BlockJournal for_module(const std::string& wmac);

    const std::filesystem::path& folder() const { return folder_; }
    // The newest copy (the highest number; copies of earlier versions, without a number, are
    // older than any numbered one), if any. The journal never takes a damaged block, so it is a
    // good one. Throws Failure naming a copy that cannot be read, or a folder in a copy's place.
    std::optional<JournalCopy> newest() const;
    // The copy of that file name in this folder, if it is there and readable.
    std::optional<JournalCopy> copy(const std::string& name) const;
    // Saves the block unless it equals the newest copy, as the newest copy: one number above
    // the highest present, whatever `now` says. Returns the file written, or nothing when the
    // newest copy already held these bytes.
    std::optional<std::filesystem::path> save(std::span<const std::uint8_t> block,
                                              std::chrono::system_clock::time_point now);

    // The entry of a change not yet seen through, if any (one that is not an entry of ours
    // counts as none). Throws Failure naming it when it cannot be read or is a folder.
    std::optional<JournalEntry> pending() const;
    // Writes the entry in place of any other, atomically and private.
    void write_pending(const JournalEntry& entry);
    // Removes the entry when it is the one that began at `started`.
    void clear_pending(const std::string& started);
    // The module's lock, held by a run from its first look at the block to its end.
    std::filesystem::path lock_file() const;

    // Removes copies beyond KEEP_COPIES, except the newest, the one the entry names and
    // `just_written`.
    void prune(const std::filesystem::path& just_written = {}) const;

    // Creates the module's folder and makes it private.
    void make_folders() const;

  private:
    std::vector<std::filesystem::path> copies_newest_first() const;
    std::uint64_t next_sequence() const;

    std::filesystem::path folder_;
    std::filesystem::path private_top_;
};

}  // namespace updater

#pragma once
// What a run does with the block journal (config/block_journal.h) around the configuration block:
// checks the sector it read against the pending entry, and journals a change before the first
// command that erases or programs the sector.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/block_journal.h"
#include "programmer/device_programmer.h"

namespace updater {

// What a run found in the block it read.
struct BlockCondition {
    // The sector is the remains of a change cut off half done.
    bool damaged = false;
    // The copy to restore it from (damaged), if any.
    std::optional<JournalCopy> good_copy;
    // When and by what the damage was done, for the refusals: "`wifi` on 2026-... UTC".
    std::string damaged_by;
    // The command that restores the good copy, or what to do without one.
    std::string remedy() const;
};

// Settles this module's pending entry against `sector` (the journaled sector, just read): says
// in one line what it found, unless the change simply happened. Then, unless the block is
// damaged or `warn_blank` is false, warns when it is blank while a copy exists. A run that
// reads the block calls this once, before it uses what it read. It takes the module's lock for
// the rest of the run first (see lock_block_journal); when the run did not hold it already, the
// sector is read again under it, and a sector that changed in between is a Failure.
BlockCondition check_block(DeviceProgrammer& prog, std::span<const std::uint8_t> sector,
                           bool warn_blank = true);

// What a change means to do to the sector.
struct ChangeIntent {
    std::string command;  // "wifi", "cb -r", "flash", ...
    Bytes intended;       // the sector as the change means to leave it
    // The change rewrites every byte of the sector, needing none of what is there (a whole
    // restore, an erase): the one kind of change allowed on a damaged block.
    bool whole = false;
    // The states it leaves the sector in between, when it rewrites it more than once.
    std::vector<Bytes> stages = {};
};

// A change journaled as pending; done() marks it seen through.
class BlockChange {
  public:
    BlockChange(DeviceProgrammer& prog, std::filesystem::path folder, JournalEntry entry,
                std::optional<JournalCopy> before_copy);
    // The change is on the module and verified: the entry is settled. A failure to do so is
    // only a -d line (the next run settles it). After an erase, says once where the copy from
    // before it is kept.
    void done();
    const JournalEntry& entry() const { return entry_; }

  private:
    DeviceProgrammer* prog_;
    std::filesystem::path folder_;
    JournalEntry entry_;
    std::optional<JournalCopy> before_copy_;
};

// Journals a change before the first command that erases or programs the sector: saves the
// sector (unless blank or damaged) and writes the pending entry, under the module's lock. Call
// it after every check that can refuse the change. `before` is the sector as just read and
// checked into `condition`. A blank sector that is to stay blank journals nothing. On a damaged
// block only a whole rewrite goes ahead: any other change is a Failure naming the damage and the
// remedy. A journal that cannot be written is a Failure, raised before the caller touches the
// module.
std::optional<BlockChange> begin_block_change(DeviceProgrammer& prog,
                                              std::span<const std::uint8_t> before,
                                              const BlockCondition& condition, ChangeIntent intent);

// For commands that change the sector without reading the block for themselves: reads the
// sector, checks it (the blank warning unless `warn_blank` is false) and begins the change
// `make_intent` gives for it. A module whose flash ends before the sector has nothing to
// journal: nothing is read and nothing is returned.
template <class MakeIntent>
std::optional<BlockChange> journal_block_change(DeviceProgrammer& prog, MakeIntent make_intent,
                                                bool warn_blank = true);
bool flash_holds_journaled_sector(DeviceProgrammer& prog);
// Takes this module's journal lock for the rest of the run, unless the run holds it: one run at
// a time reads or changes a module's block. A run that finds the lock held says once that it
// waits, waits up to 10 s, and then fails naming the other run's command, before it touches
// the block. Does nothing for a module whose flash ends before the sector, or when no journal
// folder can be made (nothing is changed without a journal then anyway). Call it before the
// first read of the block.
void lock_block_journal(DeviceProgrammer& prog);
// The journaled sector, read under the lock.
Bytes read_journaled_sector(DeviceProgrammer& prog);

template <class MakeIntent>
std::optional<BlockChange> journal_block_change(DeviceProgrammer& prog, MakeIntent make_intent,
                                                bool warn_blank) {
    if (!flash_holds_journaled_sector(prog)) {
        return std::nullopt;
    }
    const Bytes before = read_journaled_sector(prog);
    const BlockCondition condition = check_block(prog, before, warn_blank);
    return begin_block_change(prog, before, condition, make_intent(before));
}

// When the block is blank (all 0xFF) and the journal holds a copy for this module, prints the
// warning that names the newest copy and the command that restores it.
void warn_if_block_blank(DeviceProgrammer& prog, std::span<const std::uint8_t> block);

}  // namespace updater

// What a run does with the block journal: settling the pending entry against the sector it read,
// and journaling a change before it erases or programs the sector, under the module's lock held
// for the rest of the run.
#include "config/block_change.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/printable.h"
#include "config/journal_lock.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

// How long a run waits for another that works on the same module's block.
constexpr std::chrono::seconds kLockPatience{10};

bool is_blank(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::string module_id(DeviceProgrammer& prog) {
    const auto mac = prog.read_mac();
    return mac_to_string(mac);
}

// The run's own words for what the entry is about.
std::string what_and_when(const JournalEntry& entry) {
    return fmt::format("`{}` on {}", entry.command, entry.started_at());
}

void tell(DeviceProgrammer& prog, const std::string& line, std::vector<NoteField> fields) {
    // A person reads it on standard error at once; a machine reader gets it as an event.
    prog.console().eprint(line);
    prog.reporter().note({NoteKind::Warning, line, std::move(fields)});
}

// The copy a note names, for a machine reader; none when there is no copy to name.
std::vector<NoteField> with_journal(std::vector<NoteField> fields, const std::string& copy) {
    if (!copy.empty()) {
        fields.push_back({"journal", copy});
    }
    return fields;
}

std::optional<BlockJournal> journal_of(DeviceProgrammer& prog) {
    try {
        return BlockJournal::for_module(module_id(prog));
    } catch (const Failure&) {
        return std::nullopt;  // no journal folder known: nothing to settle or point at
    }
}

// "another updater run (`wifi`, process 4711)" from the holder's line in the lock file.
std::string holder_words(const std::string& holder) {
    const auto space = holder.find(' ');
    const std::string pid = holder.substr(0, space);
    const std::string command = space == std::string::npos ? "" : holder.substr(space + 1);
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "another updater run";
    }
    if (command.empty()) {
        return fmt::format("another updater run (process {})", pid);
    }
    return fmt::format("another updater run (`{}`, process {})", printable(command), pid);
}

// Takes the module's lock for the rest of the run, unless the run holds it already: one change
// at a time per module, and no run reads the entry while another's change is under way. Returns
// true when the lock was taken just now (bytes the caller read before may predate another run's
// write). A lock that cannot be made is a Failure when `required`, and otherwise a -d line and
// false: a run that only reads goes on. Another run that keeps the lock past the patience is
// always a Failure, raised before this run touches the block.
bool hold_lock(DeviceProgrammer& prog, const BlockJournal& journal, bool required) {
    std::shared_ptr<void>& hold = prog.run_hold();
    if (hold) {
        return false;
    }
    const fs::path file = journal.lock_file();
    try {
        journal.make_folders();
        auto lock = std::make_shared<JournalLock>(file, kLockPatience, [&] {
            prog.console().eprint(fmt::format(
                "Waiting for {} to finish with this module's configuration block (at most {} s)",
                holder_words(JournalLock::holder_of(file)), kLockPatience.count()));
        });
        lock->describe_holder(prog.command_name());
        hold = std::move(lock);
        return true;
    } catch (const JournalLockBusy&) {
        std::string holder = holder_words(JournalLock::holder_of(file));
        holder[0] = 'A';
        throw Failure(fmt::format(
            "{} still works on this module's configuration block after {} s; this run has not "
            "touched it. Try again once that run has ended (the lock is {})",
            holder, kLockPatience.count(), file.string()));
    } catch (const Failure& e) {
        if (required) {
            throw;
        }
        prog.debug_line(std::string("Going on without the journal's lock: ") + e.what());
        return false;
    }
}

// Bytes read before the run held the lock are read again under it: another run may have
// written the block in between.
void confirm_sector(DeviceProgrammer& prog, std::span<const std::uint8_t> in_hand) {
    if (!std::ranges::equal(prog.read(JOURNALED_SECTOR_START, JOURNALED_SECTOR_SIZE), in_hand)) {
        throw Failure(
            "The configuration block changed while this run read it (another updater run wrote "
            "it); nothing was changed. Run the command again");
    }
}

}  // namespace

std::string BlockCondition::remedy() const {
    if (good_copy) {
        return "updater cb -r -f " + good_copy->path.string();
    }
    return "no copy of it is kept on this computer; restore a backup with updater cb -r -f FILE";
}

BlockCondition check_block(DeviceProgrammer& prog, std::span<const std::uint8_t> sector,
                           bool warn_blank) {
    BlockCondition condition;
    auto journal = journal_of(prog);
    // The lock first, then the entry: while another run's change is under way its entry is
    // not settled on bytes read before that change.
    if (journal && hold_lock(prog, *journal, false)) {
        confirm_sector(prog, sector);
    }
    std::optional<JournalEntry> entry = journal ? journal->pending() : std::nullopt;
    bool settled_blank = false;
    if (entry) {
        std::optional<JournalCopy> copy = journal->copy(entry->before_copy);
        const Settlement found = settle(sector, *entry);
        const std::string copy_path = copy ? copy->path.string() : std::string();
        switch (found) {
            case Settlement::NotApplied:
                // A change meant to leave the sector as it was: nothing tells whether it ran.
                if (std::ranges::equal(entry->before, entry->intended)) {
                    break;
                }
                tell(prog,
                     fmt::format("Note: the change of the configuration block begun by {} did "
                                 "not happen; the block is as it was before",
                                 what_and_when(*entry)),
                     {{"block", std::string("unchanged")}});
                break;
            case Settlement::Applied:
                settled_blank =
                    std::ranges::all_of(sector, [](std::uint8_t b) { return b == 0xFF; });
                break;
            case Settlement::Damaged:
                condition.damaged = true;
                // The copy the entry recorded: a newer one may hold other bytes.
                condition.good_copy = copy;
                condition.damaged_by = what_and_when(*entry);
                tell(prog,
                     fmt::format("Warning: the configuration block looks damaged, as if {} had "
                                 "been cut off while rewriting it; restore the copy from before "
                                 "with: {}",
                                 condition.damaged_by, condition.remedy()),
                     with_journal(
                         {{"block", std::string("damaged")}},
                         condition.good_copy ? condition.good_copy->path.string() : std::string()));
                break;
            case Settlement::ChangedSince:
                tell(prog,
                     fmt::format("Warning: the configuration block changed after {} rewrote it "
                                 "(by the module's firmware or another computer); {}",
                                 what_and_when(*entry),
                                 copy ? "the copy from before that change is " + copy_path
                                      : std::string("it was blank before that change")),
                     with_journal({{"block", std::string("changed")}}, copy_path));
                break;
        }
        // Settle the entry (under the run's lock); a damaged one stays (marked) until a whole
        // rewrite replaces it.
        try {
            if (found == Settlement::Damaged) {
                if (!entry->damaged) {
                    entry->damaged = true;
                    journal->write_pending(*entry);
                }
            } else {
                journal->clear_pending(entry->started);
            }
        } catch (const Failure& e) {
            prog.debug_line(std::string("The journal entry stays for the next run: ") + e.what());
        }
    }
    if (warn_blank && !condition.damaged && !settled_blank) {
        warn_if_block_blank(prog, sector);
    }
    return condition;
}

BlockChange::BlockChange(DeviceProgrammer& prog, fs::path folder, JournalEntry entry,
                         std::optional<JournalCopy> before_copy)
    : prog_(&prog),
      folder_(std::move(folder)),
      entry_(std::move(entry)),
      before_copy_(std::move(before_copy)) {}

void BlockChange::done() {
    BlockJournal journal(folder_);
    try {
        // The run holds the module's lock from the change's beginning to here.
        journal.clear_pending(entry_.started);
        prog_->run_hold().reset();
    } catch (const Failure& e) {
        prog_->debug_line(std::string("The journal entry stays for the next run: ") + e.what());
    }
    const bool erased =
        std::ranges::all_of(entry_.intended, [](std::uint8_t b) { return b == 0xFF; });
    if (erased && before_copy_ && !is_blank(entry_.before) && !prog_->console().quiet()) {
        const std::string line = fmt::format(
            "The configuration block from before the erase is kept in {}; restore it "
            "with: updater cb -r -f {}",
            before_copy_->path.string(), before_copy_->path.string());
        prog_->console().eprint(line);
        prog_->reporter().note(
            {NoteKind::Warning,
             line,
             {{"block", std::string("erased")}, {"journal", before_copy_->path.string()}}});
    }
}

std::optional<BlockChange> begin_block_change(DeviceProgrammer& prog,
                                              std::span<const std::uint8_t> before,
                                              const BlockCondition& condition,
                                              ChangeIntent intent) {
    const bool keeps = std::ranges::equal(intent.intended, before);
    if (condition.damaged && keeps) {
        return std::nullopt;  // nothing changes; the damaged entry stays as it is
    }
    if (condition.damaged && !intent.whole) {
        throw Failure(
            fmt::format("The configuration block looks damaged (as if {} had been cut off): `{}` "
                        "would keep the damaged part. Restore the copy from before first with: {}",
                        condition.damaged_by, intent.command, condition.remedy()));
    }
    BlockJournal journal = BlockJournal::for_module(module_id(prog));
    journal.make_folders();
    if (hold_lock(prog, journal, true)) {
        confirm_sector(prog, before);
    }
    // Nothing can happen to a blank sector that is to stay blank (an erase of an erased block):
    // there is nothing to save, and nothing a later run could tell about it.
    if (keeps && is_blank(before)) {
        prog.run_hold().reset();  // and nothing to keep other runs from
        return std::nullopt;
    }
    const auto now = std::chrono::system_clock::now();
    std::optional<JournalCopy> copy;
    if (!condition.damaged && !is_blank(before)) {
        const auto written = journal.save(before, now);
        copy = journal.newest();
        if (copy && !std::ranges::equal(copy->block, before)) {
            copy.reset();
        }
        if (written) {
            prog.debug_line("Saved a copy of the configuration block to " + written->string());
        } else if (copy) {
            prog.debug_line("The configuration block is already saved in " + copy->path.string());
        }
    } else {
        // A blank block holds nothing to lose, and a damaged one is never taken as a good copy:
        // hints go on naming the newest good copy.
        copy = condition.damaged ? condition.good_copy : journal.newest();
    }
    JournalEntry entry;
    entry.started = journal_stamp(now);
    entry.command = intent.command;
    entry.before.assign(before.begin(), before.end());
    entry.intended = std::move(intent.intended);
    entry.stages = std::move(intent.stages);
    entry.before_copy = copy ? copy->path.filename().string() : std::string();
    journal.write_pending(entry);
    journal.prune();
    return BlockChange(prog, journal.folder(), std::move(entry), std::move(copy));
}

bool flash_holds_journaled_sector(DeviceProgrammer& prog) {
    return prog.flash_size() >= std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE;
}

void lock_block_journal(DeviceProgrammer& prog) {
    if (!flash_holds_journaled_sector(prog)) {
        return;
    }
    if (auto journal = journal_of(prog)) {
        hold_lock(prog, *journal, false);
    }
}

Bytes read_journaled_sector(DeviceProgrammer& prog) {
    lock_block_journal(prog);
    return prog.read(JOURNALED_SECTOR_START, JOURNALED_SECTOR_SIZE);
}

void warn_if_block_blank(DeviceProgrammer& prog, std::span<const std::uint8_t> block) {
    if (block.empty() || !is_blank(block)) {
        return;
    }
    auto journal = journal_of(prog);
    std::optional<JournalCopy> copy = journal ? journal->newest() : std::nullopt;
    if (!copy || is_blank(copy->block)) {
        return;
    }
    tell(prog,
         fmt::format("Warning: the configuration block is blank; the last copy saved on this "
                     "computer is {} ({}); restore it with: updater cb -r -f {}",
                     copy->path.string(), copy->saved_at, copy->path.string()),
         {{"journal", copy->path.string()}});
}

}  // namespace updater

#include "config/block_change.h"
#include "config/journal_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using updater::BlockJournal;
using updater::Bytes;

// A private folder, removed at the end, that also stands in for XDG_STATE_HOME.
class JournalTest : public testing::Test {
  protected:
    // Blocks of two different seeds differ in every byte, so they cannot be mistaken for each
    // other. The values wrap at 256: seed 7 starts 7, 20, 33.
    static Bytes block_of(std::uint8_t seed) {
        Bytes block(4096);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<std::uint8_t>(i * 13 + seed);
        }
        return block;
    }
    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The module holds `sector` where the journal reads it.
    static void on_module(testing_support::ProgrammerFixture& f, const Bytes& sector) {
        std::copy(sector.begin(), sector.end(), f.fake.flash.begin() + 0x3FF000);
    }

    // The order of these members matters: root_ is taken from dir_, and the environment value from
    // root_. Destruction runs backwards, so the folder outlives the variable that points to it.
    testing_support::TempDir dir_{"updater-journal"};
    const fs::path root_ = dir_.path();
    testing_support::ScopedEnvironment state_home_{"XDG_STATE_HOME", root_.string()};
};

// This is 2027-01-15 08:00:00 UTC. A fixed time lets the tests spell out file names and dates as
// literals.
const auto T0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

TEST_F(JournalTest, SavesPrivateCopiesInTheBackupFormatAndSkipsOneEqualToTheNewest) {
    BlockJournal journal(root_ / "updater" / "blocks" / "240AC4000001", root_ / "updater");
    testing_support::share_folder(root_);
    const auto first = journal.save(block_of(1), T0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "000001-2027-01-15T08-00-00.000Z.cb");
    EXPECT_EQ(text_of(*first), updater::base64_encode(block_of(1)) + "\n");
    EXPECT_TRUE(testing_support::owner_only(*first));
    for (const fs::path& folder :
         {root_ / "updater", root_ / "updater" / "blocks", journal.folder()}) {
        EXPECT_TRUE(testing_support::owner_only(folder));
    }
    EXPECT_FALSE(testing_support::owner_only(root_)) << "the state folder itself is the user's";

    EXPECT_FALSE(journal.save(block_of(1), T0 + std::chrono::seconds(1)));
    const auto second = journal.save(block_of(2), T0 + std::chrono::seconds(2));
    // Back to the first block: a new copy, since the newest one differs.
    const auto third = journal.save(block_of(1), T0 + std::chrono::seconds(2));
    ASSERT_TRUE(second && third);
    EXPECT_NE(*second, *third) << "two saves in one millisecond keep both";
    const auto newest = journal.newest();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->path, *third);
    EXPECT_EQ(newest->block, block_of(1));
    EXPECT_EQ(newest->saved_at, "2027-01-15 08:00:02 UTC");
}

TEST_F(JournalTest, KeepsTheNewestCopiesAndTheOneThePendingEntryNames) {
    BlockJournal journal(root_ / "m");
    journal.save(block_of(100), T0 - std::chrono::hours(1));
    updater::JournalEntry entry;
    entry.started = "2027-01-15T07-00-00.000Z";
    entry.command = "wifi";
    entry.before = block_of(100);
    entry.intended = block_of(101);
    entry.before_copy = journal.newest()->path.filename().string();
    journal.write_pending(entry);
    EXPECT_TRUE(testing_support::owner_only(journal.folder() / "pending.entry"));
    for (int i = 0; i < 12; ++i) {
        journal.save(block_of(static_cast<std::uint8_t>(i)), T0 + std::chrono::minutes(i));
    }
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(journal.folder())) {
        if (item.path().extension() == ".cb") {
            names.push_back(item.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), BlockJournal::KEEP_COPIES + 1);
    EXPECT_EQ(names.front(), entry.before_copy) << "the copy a pending entry names stays";
    EXPECT_EQ(names[1], "000006-2027-01-15T08-04-00.000Z.cb");  // the four oldest others are gone
    EXPECT_EQ(journal.newest()->block, block_of(11));

    // Once the entry is settled, that copy is only an old one.
    journal.clear_pending(entry.started);
    journal.prune();
    EXPECT_FALSE(journal.copy(entry.before_copy));
    EXPECT_FALSE(journal.pending());
}

// The journal's order is its own: a clock that jumps back (a computer without a clock after a
// power cut) neither makes the copy just saved an old one nor prunes it, and copies of earlier
// versions, named by the time alone, are older than any numbered one.
TEST_F(JournalTest, CopiesAreOrderedByTheirNumberWhateverTheClockSays) {
    BlockJournal journal(root_ / "m");
    journal.make_folders();
    // Earlier versions' copies, named by a time later than anything saved below.
    for (int i = 0; i < 8; ++i) {
        std::ofstream(journal.folder() / ("2027-06-01T00-00-0" + std::to_string(i) + ".000Z.cb"))
            << updater::base64_encode(block_of(static_cast<std::uint8_t>(200 + i))) << "\n";
    }
    ASSERT_EQ(journal.newest()->block, block_of(207)) << "the newest of the earlier copies";

    const auto behind = T0 - std::chrono::hours(24 * 400);
    const auto first = journal.save(block_of(1), behind);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "000001-2025-12-11T08-00-00.000Z.cb");
    EXPECT_TRUE(fs::exists(*first)) << "pruned in the run that saved it";
    EXPECT_EQ(journal.newest()->path, *first);
    EXPECT_EQ(journal.newest()->saved_at, "2025-12-11 08:00:00 UTC");
    // Further back still: the later save is the newer copy.
    const auto second = journal.save(block_of(2), behind - std::chrono::hours(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->filename().string().substr(0, 7), "000002-");
    EXPECT_EQ(journal.newest()->block, block_of(2));

    // Eight kept: the two numbered copies and the six newest of the earlier ones.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(journal.folder())) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), BlockJournal::KEEP_COPIES);
    EXPECT_EQ(names[0], first->filename());
    EXPECT_EQ(names[1], second->filename());
    EXPECT_EQ(names[2], "2027-06-01T00-00-02.000Z.cb");
}

TEST_F(JournalTest, TheNextNumberFollowsTheHighestPresentAndACopyOfAnEarlierVersionIsRestorable) {
    BlockJournal journal(root_ / "m");
    journal.make_folders();
    const std::string legacy = "2027-01-15T07-00-00.000Z.cb";
    std::ofstream(journal.folder() / legacy) << updater::base64_encode(block_of(5)) << "\n";
    const auto legacy_copy = journal.copy(legacy);
    ASSERT_TRUE(legacy_copy);
    EXPECT_EQ(legacy_copy->block, block_of(5));
    EXPECT_EQ(legacy_copy->saved_at, "2027-01-15 07:00:00 UTC");

    // A gap, and a high number on a file that holds no block: both count, nothing is reused.
    std::ofstream(journal.folder() / "000041-2027-01-15T07-30-00.000Z.cb") << "not base64 !";
    const auto saved = journal.save(block_of(6), T0);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "000042-2027-01-15T08-00-00.000Z.cb");
    EXPECT_EQ(journal.newest()->path, *saved);
    // The newest removed by hand: the next copy still comes after every number present.
    fs::remove(*saved);
    fs::remove(journal.folder() / "000041-2027-01-15T07-30-00.000Z.cb");
    EXPECT_EQ(journal.newest()->path, legacy_copy->path);
    EXPECT_EQ(journal.save(block_of(7), T0)->filename(), "000001-2027-01-15T08-00-00.000Z.cb");
}

// A file of the journal that is there and cannot be used stops the run with its path and the
// way on, instead of a library's words.
TEST_F(JournalTest, AnEntryOrCopyThatIsAFolderFailsWithItsPathAndWhatToDo) {
    BlockJournal journal(root_ / "m");
    journal.make_folders();
    fs::create_directory(journal.folder() / "pending.entry");
    try {
        journal.pending();
        FAIL() << "read a folder as the entry";
    } catch (const updater::Failure& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot read the journal entry " + (journal.folder() / "pending.entry").string() +
                      ": it is a folder, not a file. Move it out of the folder or remove it; the "
                      "journal then forgets that change, nothing else");
    }
    fs::remove(journal.folder() / "pending.entry");

    const fs::path copy = journal.folder() / "000003-2027-01-15T07-00-00.000Z.cb";
    fs::create_directory(copy);
    try {
        journal.newest();
        FAIL() << "listed a folder as a copy";
    } catch (const updater::Failure& e) {
        EXPECT_THAT(e.what(), HasSubstr("Cannot read the journal copy " + copy.string() +
                                        ": it is a folder, not a file. Move it out of the folder "
                                        "or remove it"));
    }
}

// Folders the journal creates are its user's alone from the start, whatever the umask lets
// through; folders that were there are left as they are.
TEST_F(JournalTest, TheFoldersItCreatesAreOwnerOnlyWhateverTheUmask) {
    testing_support::share_folder(root_);
    const testing_support::OpenNewFiles open(root_);
    const fs::path state = root_ / "fresh" / "state";
    testing_support::ScopedEnvironment fresh_state{"XDG_STATE_HOME", state.string()};
    const BlockJournal journal = BlockJournal::for_module("240AC4000001");
    journal.make_folders();
    for (const fs::path& folder : {root_ / "fresh", state, state / "updater",
                                   state / "updater" / "blocks", journal.folder()}) {
        EXPECT_TRUE(testing_support::owner_only(folder)) << folder;
    }
    EXPECT_FALSE(testing_support::owner_only(root_)) << "a folder that was there stays as it was";
}

TEST_F(JournalTest, ACopyThatCannotBeWrittenIsAFailureNamingThePathAndTheWayOn) {
    // A plain file where a folder is needed stops the save whatever rights the user has, which
    // file permissions would not do for root.
    std::ofstream(root_ / "not-a-folder") << "x";
    BlockJournal journal(root_ / "not-a-folder" / "m");
    try {
        journal.save(block_of(1), T0);
        FAIL() << "saved";
    } catch (const updater::Failure& e) {
        EXPECT_THAT(e.what(), HasSubstr((root_ / "not-a-folder").string()));
        EXPECT_THAT(e.what(), HasSubstr("set XDG_STATE_HOME to a folder you can write to"));
    }
}

// A cut erase only sets bits of the state it erased; a cut program only clears bits of erased
// bytes toward the state it programs. Whatever else changed the block is someone else's doing.
TEST(JournalSettlement, TellsBeforeIntendedDamagedAndChangedSinceByTheBitsOfEveryByte) {
    updater::JournalEntry entry;
    entry.before = Bytes(4096, 0x5A);    // 0101 1010
    entry.intended = Bytes(4096, 0x3C);  // 0011 1100
    auto with = [](Bytes sector, std::size_t from, std::size_t count, std::uint8_t value) {
        std::fill_n(sector.begin() + static_cast<std::ptrdiff_t>(from), count, value);
        return sector;
    };
    const Bytes erased(4096, 0xFF);
    using updater::Settlement;
    struct Case {
        const char* name;
        Bytes sector;
        Settlement expected;
    };
    const Case cases[] = {
        {"before", entry.before, Settlement::NotApplied},
        {"intended", entry.intended, Settlement::Applied},
        {"erased", erased, Settlement::Damaged},
        // Cuts in the program: pages done, the rest erased, one page or byte part-programmed.
        {"programmed up to a page boundary", with(erased, 0, 2048, 0x3C), Settlement::Damaged},
        {"programmed up to inside a page", with(erased, 0, 2100, 0x3C), Settlement::Damaged},
        {"one byte with some of its bits", with(with(erased, 0, 2100, 0x3C), 2100, 1, 0x7D),
         Settlement::Damaged},
        // Cuts in the erase: some bits of the old block set, anywhere.
        {"erase cut: bits set here and there",
         with(with(entry.before, 7, 1, 0x5B), 3000, 900, 0xFE), Settlement::Damaged},
        // A firmware that clears a flag bit of the new block, or writes another value.
        {"a bit of intended cleared", with(entry.intended, 300, 1, 0x38), Settlement::ChangedSince},
        {"a bit of before cleared", with(entry.before, 300, 1, 0x58), Settlement::ChangedSince},
        {"another value in a field", with(entry.intended, 64, 8, 0x41), Settlement::ChangedSince},
        // The old rule's whole pages of old and new bytes: no cut leaves that.
        {"old and new pages mixed", with(entry.intended, 15 * 256, 256, 0x5A),
         Settlement::ChangedSince},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::settle(c.sector, entry), c.expected) << c.name;
    }

    // A package that rewrites the sector twice: a cut in the second rewrite starts from the
    // state the first one left, a stage of the entry.
    entry.stages = {Bytes(4096, 0xA5)};
    EXPECT_EQ(updater::settle(with(entry.stages[0], 0, 100, 0xFF), entry), Settlement::Damaged);
    EXPECT_EQ(updater::settle(entry.stages[0], entry), Settlement::Damaged);
    entry.stages.clear();
    EXPECT_EQ(updater::settle(with(Bytes(4096, 0xA5), 0, 100, 0xFF), entry),
              Settlement::ChangedSince);
}

TEST_F(JournalTest, AChangeIsPendingUntilDoneAndADamagedBlockIsNamedAndNeverSpread) {
    testing_support::ProgrammerFixture f;
    const std::string wmac = updater::mac_to_string(f.fake.mac);
    const fs::path folder = root_ / "updater" / "blocks" / wmac;
    const Bytes old_block = block_of(7);
    const Bytes new_block = block_of(8);

    // Begun: the old block saved, the entry pending with both blocks.
    on_module(f, old_block);
    auto condition = updater::check_block(*f.programmer, old_block);
    EXPECT_FALSE(condition.damaged);
    auto change = updater::begin_block_change(*f.programmer, old_block, condition,
                                              {"wifi", new_block, false});
    ASSERT_TRUE(change);
    const auto copy = BlockJournal(folder).newest();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->block, old_block);
    const auto pending = BlockJournal(folder).pending();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->before, old_block);
    EXPECT_EQ(pending->intended, new_block);
    EXPECT_EQ(pending->before_copy, copy->path.filename().string());

    // Cut off half way: the next run names the damage, the date, and the restore command.
    Bytes half = new_block;
    std::fill(half.begin() + 2048, half.end(), 0xFF);
    f.err.str("");
    on_module(f, half);
    condition = updater::check_block(*f.programmer, half);
    EXPECT_TRUE(condition.damaged);
    EXPECT_EQ(f.err.str(), "Warning: the configuration block looks damaged, as if `wifi` on " +
                               pending->started_at() +
                               " had been cut off while rewriting it; restore the copy from "
                               "before with: updater cb -r -f " +
                               copy->path.string() + "\n");
    EXPECT_TRUE(BlockJournal(folder).pending()->damaged);

    // An edit would keep the damaged half: refused. A whole rewrite goes ahead, and the
    // damaged block never becomes a copy.
    EXPECT_THROW(
        updater::begin_block_change(*f.programmer, half, condition, {"lpwan", block_of(9), false}),
        updater::Failure);
    auto restore =
        updater::begin_block_change(*f.programmer, half, condition, {"cb -r", old_block, true});
    ASSERT_TRUE(restore);
    EXPECT_EQ(BlockJournal(folder).newest()->path, copy->path);
    restore->done();
    EXPECT_FALSE(BlockJournal(folder).pending());

    // A change whose run never got to the module: said in one line, and settled.
    on_module(f, old_block);
    change =
        updater::begin_block_change(*f.programmer, old_block, {}, {"vorlix", new_block, false});
    f.err.str("");
    EXPECT_FALSE(updater::check_block(*f.programmer, old_block).damaged);
    EXPECT_THAT(f.err.str(), HasSubstr("did not happen"));
    EXPECT_FALSE(BlockJournal(folder).pending());
}

// A run says only what it can know: the damage hint names the copy the entry recorded (not a
// newer one with other bytes, nor another when it is gone), an erase of a blank block leaves no
// entry, and a change meant to keep the block is not said to have failed when the block is as
// it was.
TEST_F(JournalTest, HintsNameTheRecordedCopyAndNothingIsClaimedThatCannotBeKnown) {
    testing_support::ProgrammerFixture f;
    const fs::path folder = root_ / "updater" / "blocks" / updater::mac_to_string(f.fake.mac);
    on_module(f, block_of(7));
    auto change = updater::begin_block_change(*f.programmer, block_of(7),
                                              updater::check_block(*f.programmer, block_of(7)),
                                              {"wifi", block_of(8), false});
    ASSERT_TRUE(change);
    const fs::path recorded = BlockJournal(folder).newest()->path;
    BlockJournal(folder).save(block_of(9), std::chrono::system_clock::now());  // a newer copy
    Bytes cut = block_of(8);
    std::fill(cut.begin() + 1024, cut.end(), 0xFF);
    f.err.str("");
    auto condition = updater::check_block(*f.programmer, cut);
    ASSERT_TRUE(condition.damaged);
    EXPECT_EQ(condition.remedy(), "updater cb -r -f " + recorded.string());
    fs::remove(recorded);
    condition = updater::check_block(*f.programmer, cut);
    EXPECT_FALSE(condition.good_copy) << "another copy named as the one from before";
    EXPECT_THAT(condition.remedy(), HasSubstr("no copy of it is kept on this computer"));

    // The whole block restored; then an erase of the blank block: nothing journaled.
    auto restore =
        updater::begin_block_change(*f.programmer, cut, condition, {"cb -r", block_of(7), true});
    restore->done();
    on_module(f, Bytes(4096, 0xFF));
    const auto blank = Bytes(4096, 0xFF);
    EXPECT_FALSE(updater::begin_block_change(*f.programmer, blank,
                                             updater::check_block(*f.programmer, blank, false),
                                             {"erase_all", blank, true}));
    EXPECT_FALSE(BlockJournal(folder).pending());

    // A write meant to keep the block, cut before it reached the module: no claim either way.
    on_module(f, block_of(7));
    change =
        updater::begin_block_change(*f.programmer, block_of(7), {}, {"flash", block_of(7), false});
    ASSERT_TRUE(BlockJournal(folder).pending());
    f.err.str("");
    EXPECT_FALSE(updater::check_block(*f.programmer, block_of(7)).damaged);
    EXPECT_EQ(f.err.str(), "");
    EXPECT_FALSE(BlockJournal(folder).pending());
}

TEST_F(JournalTest, ABlankBlockWarnsWithTheNewestCopyUnlessTheRunAskedForIt) {
    testing_support::ProgrammerFixture f;
    const fs::path folder = root_ / "updater" / "blocks" / updater::mac_to_string(f.fake.mac);

    // Nothing saved yet: a blank block gives no warning, and a blank block is never saved.
    updater::check_block(*f.programmer, Bytes(4096, 0xFF));
    EXPECT_EQ(f.err.str(), "");
    auto blank_change = updater::begin_block_change(*f.programmer, Bytes(4096, 0xFF), {},
                                                    {"cb -r", block_of(7), true});
    blank_change->done();
    EXPECT_FALSE(BlockJournal(folder).newest());

    on_module(f, block_of(7));
    auto erase = updater::begin_block_change(*f.programmer, block_of(7), {},
                                             {"erase_all", Bytes(4096, 0xFF), true});
    const auto copy = BlockJournal(folder).newest();
    ASSERT_TRUE(copy);
    f.err.str("");
    erase->done();
    EXPECT_EQ(f.err.str(), "The configuration block from before the erase is kept in " +
                               copy->path.string() + "; restore it with: updater cb -r -f " +
                               copy->path.string() + "\n");

    f.err.str("");
    updater::warn_if_block_blank(*f.programmer, block_of(7));
    EXPECT_EQ(f.err.str(), "");
    on_module(f, Bytes(4096, 0xFF));
    updater::check_block(*f.programmer, Bytes(4096, 0xFF));
    EXPECT_EQ(
        f.err.str(),
        "Warning: the configuration block is blank; the last copy saved on this computer is " +
            copy->path.string() + " (" + copy->saved_at + "); restore it with: updater cb -r -f " +
            copy->path.string() + "\n");
}

TEST_F(JournalTest, OneRunAtATimeHoldsAModulesLockAndAnotherGivesUpNamingIt) {
    const fs::path file = root_ / ".lock";
    {
        updater::JournalLock held(file, std::chrono::milliseconds(0));
        EXPECT_TRUE(testing_support::owner_only(file));
        // Who holds it can be read while it is held, for the runs that wait.
        EXPECT_EQ(updater::JournalLock::holder_of(file), "");
        held.describe_holder("wifi");
        const std::string holder = updater::JournalLock::holder_of(file);
        EXPECT_THAT(holder, testing::EndsWith(" wifi"));
        EXPECT_GT(std::stoul(holder), 0u) << "the process id";
        try {
            updater::JournalLock second(file, std::chrono::milliseconds(100));
            FAIL() << "two holders";
        } catch (const updater::Failure& e) {
            EXPECT_THAT(e.what(), HasSubstr(file.string()));
            EXPECT_THAT(e.what(), HasSubstr("another updater run holds it"));
        }
    }
    updater::JournalLock again(file, std::chrono::milliseconds(0));  // released with its holder
}

TEST(JournaledSector, TouchesOnlyRangesSharingAByteWithTheSector) {
    EXPECT_TRUE(updater::touches_journaled_sector(0, 0x400000));
    // The sector runs from 0x3FF000 to 0x3FFFFF, so this range is its last byte.
    EXPECT_TRUE(updater::touches_journaled_sector(0x3FFFFF, 1));
    // 0x3FE000 + 0x1001 ends just before 0x3FF001 and so takes in the sector's first byte. One
    // byte less, as in the next case, stops right in front of it.
    EXPECT_TRUE(updater::touches_journaled_sector(0x3FE000, 0x1001));
    EXPECT_FALSE(updater::touches_journaled_sector(0x3FE000, 0x1000));
    EXPECT_FALSE(updater::touches_journaled_sector(0x400000, 0x1000));
    // A range of length zero shares no byte with the sector, even when it starts at its first
    // address.
    EXPECT_FALSE(updater::touches_journaled_sector(0x3FF000, 0));
}

}  // namespace

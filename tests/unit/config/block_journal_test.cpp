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

    testing_support::TempDir dir_{"updater-journal"};
    const fs::path root_ = dir_.path();
    testing_support::ScopedEnvironment state_home_{"XDG_STATE_HOME", root_.string()};
};

const auto T0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

TEST_F(JournalTest, SavesPrivateCopiesInTheBackupFormatAndSkipsOneEqualToTheNewest) {
    BlockJournal journal(root_ / "updater" / "blocks" / "240AC4000001", root_ / "updater");
    testing_support::share_folder(root_);
    const auto first = journal.save(block_of(1), T0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "2027-01-15T08-00-00.000Z.cb");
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
    EXPECT_EQ(names[1], "2027-01-15T08-04-00.000Z.cb");  // the four oldest others are gone
    EXPECT_EQ(journal.newest()->block, block_of(11));

    // Once the entry is settled, that copy is only an old one.
    journal.clear_pending(entry.started);
    journal.prune();
    EXPECT_FALSE(journal.copy(entry.before_copy));
    EXPECT_FALSE(journal.pending());
}

TEST_F(JournalTest, ACopyThatCannotBeWrittenIsAFailureNamingThePathAndTheWayOn) {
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
    change =
        updater::begin_block_change(*f.programmer, old_block, {}, {"vorlix", new_block, false});
    f.err.str("");
    EXPECT_FALSE(updater::check_block(*f.programmer, old_block).damaged);
    EXPECT_THAT(f.err.str(), HasSubstr("did not happen"));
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
    EXPECT_TRUE(updater::touches_journaled_sector(0x3FFFFF, 1));
    EXPECT_TRUE(updater::touches_journaled_sector(0x3FE000, 0x1001));
    EXPECT_FALSE(updater::touches_journaled_sector(0x3FE000, 0x1000));
    EXPECT_FALSE(updater::touches_journaled_sector(0x400000, 0x1000));
    EXPECT_FALSE(updater::touches_journaled_sector(0x3FF000, 0));
}

}  // namespace

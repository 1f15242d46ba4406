#include "config/block_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using updater::BlockJournal;
using updater::Bytes;

// A private folder, removed at the end, that also stands in for XDG_STATE_HOME.
class JournalTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_STATE_HOME");
        old_state_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_STATE_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        if (old_state_) {
            setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
        } else {
            unsetenv("XDG_STATE_HOME");
        }
    }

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
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }

    testing_support::TempDir dir_{"updater-journal"};
    const fs::path root_ = dir_.path();
    std::optional<std::string> old_state_;
};

const auto T0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

TEST_F(JournalTest, SavesPrivateCopiesInTheBackupFormatAndSkipsOneEqualToTheNewest) {
    BlockJournal journal(root_ / "updater" / "blocks" / "240AC4000001", root_ / "updater");
    chmod(root_.c_str(), 0755);
    const auto first = journal.save(block_of(1), T0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "2027-01-15T08-00-00.000Z.cb");
    EXPECT_EQ(text_of(*first), updater::base64_encode(block_of(1)) + "\n");
    EXPECT_EQ(mode_of(*first), 0600u);
    for (const fs::path& folder :
         {root_ / "updater", root_ / "updater" / "blocks", journal.folder()}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(root_), 0755u) << "the state folder itself is the user's";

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

TEST_F(JournalTest, KeepsTheLastFiftyDistinctCopies) {
    BlockJournal journal(root_ / "m");
    for (int i = 0; i < 55; ++i) {
        journal.save(block_of(static_cast<std::uint8_t>(i)), T0 + std::chrono::minutes(i));
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(journal.folder())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), BlockJournal::KEEP_DISTINCT);
    EXPECT_EQ(names.front(), "2027-01-15T08-05-00.000Z.cb");  // the five oldest are gone
    EXPECT_EQ(journal.newest()->block, block_of(54));
}

TEST_F(JournalTest, ACopyThatCannotBeWrittenIsAFailureNamingThePath) {
    std::ofstream(root_ / "not-a-folder") << "x";
    BlockJournal journal(root_ / "not-a-folder" / "m");
    try {
        journal.save(block_of(1), T0);
        FAIL() << "saved";
    } catch (const updater::Failure& e) {
        EXPECT_THAT(e.what(), HasSubstr((root_ / "not-a-folder").string()));
    }
}

TEST_F(JournalTest, TheProgrammerSavesUnderTheWifiMacAndWarnsOfABlankBlock) {
    testing_support::ProgrammerFixture f;
    const std::string wmac = updater::mac_to_string(f.fake.mac);
    const fs::path folder = root_ / "updater" / "blocks" / wmac;

    // Nothing saved yet, or only blank blocks: a blank block gives no warning.
    updater::save_block_before_change(*f.programmer, Bytes(4096, 0xFF));
    EXPECT_FALSE(fs::exists(folder));
    updater::warn_if_block_blank(*f.programmer, Bytes(4096, 0xFF));
    EXPECT_EQ(f.err.str(), "");

    updater::save_block_before_change(*f.programmer, block_of(7));
    const auto copy = BlockJournal(folder).newest();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->block, block_of(7));
    EXPECT_EQ(f.err.str(),
              "Saved a copy of the configuration block to " + copy->path.string() + "\n");

    f.err.str("");
    updater::warn_if_block_blank(*f.programmer, block_of(7));
    EXPECT_EQ(f.err.str(), "");
    updater::warn_if_block_blank(*f.programmer, Bytes(4096, 0xFF));
    EXPECT_EQ(
        f.err.str(),
        "Warning: the configuration block is blank; the last copy saved on this computer is " +
            copy->path.string() + " (" + copy->saved_at + "); restore it with: updater cb -r -f " +
            copy->path.string() + "\n");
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

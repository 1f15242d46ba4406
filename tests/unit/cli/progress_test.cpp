#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/progress.h"

namespace {

struct Captured {
    std::ostringstream out, err;
    updater::Console console{out, err};
};

std::size_t count_of(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

}  // namespace

TEST(Progress, EachCallWritesItsTextThenOneBackspacePerCharacter) {
    const std::string message = "Writing at 0x00010000... (12 %)";  // 31 characters
    struct Case {
        esp::ProgressFn (*make)(updater::Console&);
        std::string text;
    };
    std::vector<Case> cases = {
        {updater::flash_progress_fs, " " + message + std::string(15, ' ')},
        {updater::copy_restore_progress_fs, " " + message + std::string(15, ' ')},
        {updater::erase_fs_progress_fs, message + std::string(10, ' ')},
    };
    for (const auto& c : cases) {
        Captured io;
        auto progress = c.make(io.console);
        progress(message);
        progress(message);  // no state between calls
        const std::string once = c.text + std::string(c.text.size(), '\b');
        EXPECT_EQ(io.err.str(), once + once);
        EXPECT_EQ(io.out.str(), "");
    }
    // Backspaces count characters, not bytes.
    EXPECT_EQ(updater::self_erasing("Größe"), "Größe\b\b\b\b\b");
}

TEST(Progress, ProgressTextsAreNeverSwallowed) {
    Captured io;
    io.console.swallow();
    updater::erase_fs_progress_fs(io.console)("x");
    EXPECT_EQ(io.err.str(), "x" + std::string(10, ' ') + std::string(11, '\b'));
}

TEST(FlashProgress, ShowsSizePartitionAndTruncatedPercent) {
    Captured io;
    auto progress = updater::copy_backup_flash_progress(io.console, "otadata");
    progress(4096, 4096);
    const std::string text = "Read 4 KiB from otadata (100 %)" + std::string(15, ' ');
    EXPECT_EQ(io.err.str(), text + std::string(text.size(), '\b'));
    EXPECT_EQ(count_of(io.err.str(), '\b'), 46u);

    EXPECT_EQ(updater::flash_progress_text(2047, 4096, "nvs"),
              "Read 2 KiB from nvs (49 %)" + std::string(15, ' '));
}

TEST(FlashProgress, KeepsTheSizeWidthOnlyAbove1024000Bytes) {
    const std::string blanks(15, ' ');
    EXPECT_EQ(updater::flash_progress_text(1024000, 4194304, "fs1"),
              "Read 1000 KiB from fs1 (24 %)" + blanks);
    EXPECT_EQ(updater::flash_progress_text(1024001, 4194304, "fs1"),
              "Read 1000.00 KiB from fs1 (24 %)" + blanks);
    EXPECT_EQ(updater::flash_progress_text(1572864, 4194304, "fs1"),
              "Read 1.50 MiB from fs1 (37 %)" + blanks);
}

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/progress.h"
#include "common/format.h"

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

TEST(Format, SizesAtTheUnitEdges) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, "0 bytes"},
                                           {1, "1 byte"},
                                           {1023, "1023 bytes"},
                                           {1024, "1 KiB"},
                                           {1536, "1.5 KiB"},
                                           {1048576, "1 MiB"},
                                           {3670016, "3.5 MiB"},
                                           {1073741824, "1 GiB"}}) {
        EXPECT_EQ(updater::hr_size(c.bytes), c.text) << c.bytes;
    }
}

TEST(Format, TimeSpans) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0.0, "0 seconds"},
                                           {0.524, "0.52 seconds"},
                                           {1.0, "1 second"},
                                           {59.99, "59.99 seconds"},
                                           {60.0, "1 minute"},
                                           {65.25, "1 minute and 5.25 seconds"},
                                           {3723.0, "1 hour, 2 minutes and 3 seconds"}}) {
        EXPECT_EQ(updater::format_timespan(c.seconds), c.text) << c.seconds;
    }
}

TEST(Format, MacToStringPadsEveryByteToTwoUpperCaseDigits) {
    const std::vector<std::uint8_t> mac = {0x24, 0x0A, 0xC4, 0x01, 0x02, 0x03};
    EXPECT_EQ(updater::mac_to_string(mac), "240AC4010203");
    EXPECT_EQ(updater::mac_to_string(std::vector<std::uint8_t>{0x00, 0x0f}), "000F");
    EXPECT_EQ(updater::mac_to_string(std::vector<std::uint8_t>{}), "");
}

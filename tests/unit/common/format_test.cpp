/*
 * Pins the exact wording of the formatters for sizes, flash sizes, time spans and MAC addresses.
 * The tests are independent and share no state; each compares returned text with literals chosen
 * where the unit, the singular form or the padding changes.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(Format, SizesAtTheUnitEdges) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // A unit starts at its exact power of 1024, so 1023 stays in bytes. Fractions are kept: 1536 /
    // 1024 gives 1.5 KiB.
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

TEST(Format, FlashSizeTextNamesTheLargestWholeUnit) {
    EXPECT_EQ(updater::flash_size_text(4u << 20), "4MB");
    EXPECT_EQ(updater::flash_size_text(256u << 20), "256MB");
    EXPECT_EQ(updater::flash_size_text(512u << 10), "512KB");
    // 1536 KiB is 1.5 MiB, not a whole number, so the text falls back to KB. In the same way 1000
    // is no multiple of 1024 and stays in bytes.
    EXPECT_EQ(updater::flash_size_text(1536u << 10), "1536KB");
    EXPECT_EQ(updater::flash_size_text(1000), "1000 bytes");
    EXPECT_EQ(updater::flash_size_text(0), "0 bytes");
}

TEST(Format, TimeSpans) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Parts that are zero are left out, so 60 gives no seconds, and 3723 splits into 3600 + 120 +
    // 3. Fractions are rounded to two decimals.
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

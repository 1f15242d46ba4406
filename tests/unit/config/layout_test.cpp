/*
 * Checks where the configuration block lies in flash, how a raw block is brought to full length,
 * and how single fields are read out of it. Placement comes from a PartitionTable, whose length is
 * also what extend_block pads to. The field readers work on a plain byte vector that may be
 * shorter than the layout, so they have to cope with fields that are cut off or absent. No test
 * touches a device, and each builds its own block.
 */
#include <gtest/gtest.h>

#include "block_helpers.h"
#include "config/config_layout.h"
#include "programmer/partitions.h"

using namespace updater;
using config_testing::text_bytes;
using config_testing::with;

// A default table already places the block in the last 4 KiB below 0x400000. Merging a "config"
// entry overrides both values: 0x3FE000 + 0x2000 still ends at 0x400000, but the block is now 8192
// bytes long, so padding has to follow the table and not the constant.
TEST(ConfigLayout, BlockLengthAndStartComeFromThePartitionTable) {
    PartitionTable table;
    EXPECT_EQ(config_start(table), 0x3FF000u);
    EXPECT_EQ(config_length(table), CONFIG_BLOCK_SIZE);
    table.merge("config", 0x3FE000, 0x2000);
    EXPECT_EQ(config_start(table), 0x3FE000u);
    EXPECT_EQ(extend_block(Bytes(10, 0xAA), config_length(table)).size(), 0x2000u);
}

TEST(ConfigLayout, ExtendingPadsShortBlocksWithZerosAndKeepsLongOnes) {
    Bytes short_block(100, 0xFF);
    Bytes extended = extend_block(short_block, CONFIG_BLOCK_SIZE);
    ASSERT_EQ(extended.size(), 4096u);
    EXPECT_TRUE(std::equal(short_block.begin(), short_block.end(), extended.begin()));
    EXPECT_TRUE(std::all_of(extended.begin() + 100, extended.end(), [](auto b) { return b == 0; }));
    // The length is a minimum: 5000 bytes exceed 4096 and come back uncut.
    EXPECT_EQ(extend_block(Bytes(5000, 0xFF), CONFIG_BLOCK_SIZE), Bytes(5000, 0xFF));
}

// A field of 33 bytes shows at most 32, since the last position is reserved for the terminator. A
// result of nullopt means the shown bytes are no valid UTF-8, which differs from an empty text.
TEST(ConfigLayout, TextReaderStopsAtZeroIgnoresTerminatorAndRejectsInvalidUtf8) {
    const Bytes zero(4096, 0x00);
    struct Case {
        Bytes ssid;  // the 33 bytes of the field
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {text_bytes("home", 33), "home"},
        {text_bytes("", 33), ""},
        {text_bytes(std::string(33, 'a'), 33), std::string(32, 'a')},  // no terminator written
        {text_bytes("ab\0cd", 33), "ab"},
        {text_bytes("caf\xC3\xA9", 33), "caf\xC3\xA9"},
        {text_bytes("caf\xC3", 33), std::nullopt},  // a character cut in half
        {Bytes(33, 0xFF), std::nullopt},            // erased flash
        // A multi-byte character across the terminator position: the shown bytes end mid-character.
        {text_bytes(std::string(31, 'a') + "\xC3\xA9", 33), std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes block = with(zero, field::wifi_ssid, c.ssid);
        EXPECT_EQ(read_text(block, field::wifi_ssid), c.shown)
            << std::string(c.ssid.begin(), c.ssid.end());
    }
    // Bytes after the first zero are never looked at.
    Bytes tail_garbage = text_bytes("ok", 33);
    // 0xFF is never valid in UTF-8, so this would give nullopt if the check ran before the text is
    // cut at the zero in position 2.
    tail_garbage[10] = 0xFF;
    EXPECT_EQ(read_text(with(zero, field::wifi_ssid, tail_garbage), field::wifi_ssid), "ok");
}

TEST(ConfigLayout, ShortBlocksGiveNotSetBytesAndPartialFields) {
    // Ten bytes cover the eight of smac and the first two of sid, and end before pac. read_hex
    // shortens its result to what is there, down to an empty string, while read_byte reports a
    // missing byte as nullopt.
    const Bytes block = {1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB};
    EXPECT_EQ(read_byte(block, field::lora_region), std::nullopt);
    EXPECT_EQ(read_hex(block, field::smac), "0102030405060708");
    EXPECT_EQ(read_hex(block, field::sid), "AABB");
    EXPECT_EQ(read_hex(block, field::pac), "");
    // With 53 bytes the last readable offset is 52: lora_region is still inside, wifi_on_boot is
    // not.
    EXPECT_EQ(read_byte(Bytes(53, 7), field::lora_region), 7);
    EXPECT_EQ(read_byte(Bytes(53, 7), field::wifi_on_boot), std::nullopt);
}

// NOR semantics of the flash model, its file backing, and the register file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "esp/protocol.h"
#include "nor_flash.h"
#include "registers.h"

namespace esp32sim {
namespace {

namespace proto = esp::proto;

TEST(NorFlash, ProgramWithoutEraseGivesTheAndOfOldAndNew) {
    NorFlash f(2u << 20);
    // Programming can only clear bits: 0xF0 and 0x0F leave 0x00, while 0xFF over 0x3C changes
    // nothing.
    f.program(0x100, std::vector<std::uint8_t>{0xF0, 0x3C});
    f.program(0x100, std::vector<std::uint8_t>{0x0F, 0xFF});
    EXPECT_EQ(f.read(0x100, 2)[0], 0x00);
    EXPECT_EQ(f.read(0x100, 2)[1], 0x3C);
    f.erase_sector(0);
    EXPECT_TRUE(f.is_blank(0, 0x1000));
    // 0x800 is inside the flash but not the start of a sector, and an unaligned erase is refused
    // instead of rounded down.
    EXPECT_THROW(f.erase_sector(0x800), std::out_of_range);
    // Starts at the last byte, so the second one falls just past the end.
    EXPECT_THROW(f.program((2u << 20) - 1, std::vector<std::uint8_t>{1, 2}), std::out_of_range);
}

using Bytes = std::vector<std::uint8_t>;

// Every byte keeps the 1-bits of `ref`: all that a cut erase of `ref`, or a cut program toward
// `ref` from erased bytes, can leave.
bool keeps_ones_of(std::span<const std::uint8_t> bytes, std::uint8_t ref) {
    // With ref 0x5A, 0x5E passes and 0x58 fails, as it has lost bit 1. An empty span passes too,
    // which the table rows with an empty chunk rely on.
    return std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return (b & ref) == ref; });
}
bool all_are(std::span<const std::uint8_t> bytes, std::uint8_t value) {
    // True for an empty span, as in the row cut at the first byte, where nothing is done yet.
    return std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == value; });
}
bool some_byte_neither(std::span<const std::uint8_t> bytes, std::uint8_t a, std::uint8_t b) {
    // One byte that is neither the start nor the end value proves the operation stopped midway.
    return std::any_of(bytes.begin(), bytes.end(), [&](auto x) { return x != a && x != b; });
}

// A program of 0x3000 bytes of 0x5A at 0x10000 over erased flash, cut at byte `at`.
TEST(NorFlash, ACutProgramKeepsEarlierChunksOneChunkPartlyProgrammedAndTheRestUntouched) {
    // All offsets count from base. Programming goes in pages of 0x100 bytes, so chunk_end is the
    // next page boundary after the cut: a cut at 0x1080 gives 0x1100.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> at;
        std::uint32_t done;       // bytes fully programmed
        std::uint32_t chunk_end;  // the partly programmed chunk ends here; erased after it
    };
    const Case cases[] = {
        {"at a page boundary", 0x1000, 0x1000, 0x1100},
        {"inside a page", 0x1080, 0x1080, 0x1100},
        {"inside the last byte of a page", 0x10FF, 0x10FF, 0x1100},
        {"at the first byte", 0, 0, 0x100},
        {"past the end: done, then the cut", 0x3000, 0x3000, 0x3000},
    };
    const std::uint32_t base = 0x10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorFlash f(2u << 20);
        f.arm_power_cut(c.at);
        // The cut is thrown in every row, even at 0x3000, where all bytes are already in place.
        EXPECT_THROW(f.program(base, Bytes(0x3000, 0x5A)), PowerCut);
        EXPECT_TRUE(all_are(f.read(base, c.done), 0x5A));
        const auto chunk = f.read(base + c.done, c.chunk_end - c.done);
        EXPECT_TRUE(keeps_ones_of(chunk, 0x5A));
        // The chunk is empty only in the last row, where done and chunk_end are both 0x3000.
        EXPECT_TRUE(chunk.empty() || some_byte_neither(chunk, 0x5A, 0xFF))
            << "the chunk being programmed keeps a random part of its bits";
        EXPECT_TRUE(f.is_blank(base + c.chunk_end, 0x3000 - c.chunk_end));
        // The pages on either side of the range must stay blank, so the cut does not spill over.
        EXPECT_TRUE(f.is_blank(base - 0x100, 0x100) && f.is_blank(base + 0x3000, 0x100));
    }
    // Without a byte the cut falls at a random one, the same for the same seed.
    auto cut_at_random = [](std::uint64_t seed) {
        NorFlash f(1u << 20);
        f.seed_power_cuts(seed);
        f.arm_power_cut();
        EXPECT_THROW(f.program(0, Bytes(0x3000, 0x5A)), PowerCut);
        // The iterators come from two separate reads, which works only because read returns a view
        // of the flash's own storage. The copy is needed since f is gone when the lambda returns.
        return Bytes(f.read(0, 0x3000).begin(), f.read(0, 0x3000).end());
    };
    const Bytes remains = cut_at_random(7);
    EXPECT_TRUE(keeps_ones_of(remains, 0x5A));
    EXPECT_TRUE(some_byte_neither(remains, 0x5A, 0xFF));
    EXPECT_EQ(cut_at_random(7), remains);
    EXPECT_NE(cut_at_random(8), remains);
}

TEST(NorFlash, ACutEraseSetsARandomPartOfTheBitsOverTheWholeUnit) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> at;
        // Both false means a mix: some bits set, but neither the old contents nor a blank unit.
        bool untouched, erased;
    };
    const Case cases[] = {
        {"at the first byte: nothing set yet", 0, true, false},
        {"a quarter in", 0x4000, false, false},
        {"without a byte: half the bits", std::nullopt, false, false},
        {"at the end: erased, then the cut", 0x10000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorFlash f(2u << 20);
        // 0x5A has both set and clear bits, so a lost 1-bit and a partly finished erase are both
        // visible.
        f.program(0x10000, Bytes(0x10000, 0x5A));
        f.arm_power_cut(c.at);
        EXPECT_THROW(f.erase_block(0x10000), PowerCut);
        const auto unit = f.read(0x10000, 0x10000);
        EXPECT_TRUE(keeps_ones_of(unit, 0x5A));
        EXPECT_EQ(all_are(unit, 0x5A), c.untouched);
        EXPECT_EQ(all_are(unit, 0xFF), c.erased);
        if (!c.untouched && !c.erased) {
            // Not a blank front half and an old back half: set bits anywhere in the unit.
            EXPECT_TRUE(some_byte_neither(unit.first(0x100), 0x5A, 0xFF));
            EXPECT_TRUE(some_byte_neither(unit.last(0x100), 0x5A, 0xFF));
        }
    }
}

TEST(NorFlash, FileIsCreatedErasedAndShowsEveryChangeAtOnce) {
    auto path = std::filesystem::temp_directory_path() / "esp32sim_flash_test.bin";
    // A file left by an earlier run would bring its old contents and size along.
    std::filesystem::remove(path);
    {
        NorFlash f(path, 2u << 20);
        EXPECT_EQ(std::filesystem::file_size(path), 2u << 20);
        f.program(0x1234, std::vector<std::uint8_t>{0x42});
        // A second, independent stream sees the byte while f is still open, so changes must reach
        // the file at once and not just on closing.
        std::ifstream in(path, std::ios::binary);  // read while the flash is still open
        in.seekg(0x1233);
        char bytes[3];
        in.read(bytes, 3);
        // char may be signed, in which case 0xFF would read as -1; the cast avoids that. 0x42 is
        // positive either way.
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0xFF);
        EXPECT_EQ(bytes[1], 0x42);
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[2]), 0xFF);
    }
    {
        NorFlash again(path, 2u << 20);  // contents survive
        EXPECT_EQ(again.read(0x1234, 1)[0], 0x42);
    }
    // The file now holds 2 MiB; opening it as 1 MiB is refused so that no contents are lost.
    EXPECT_THROW(NorFlash(path, 1u << 20), std::runtime_error);  // would cut the file
    std::filesystem::remove(path);
}

TEST(Registers, EfuseWordsDescribeTheChipAndTheMac) {
    RegisterFile r({0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01}, 4u << 20);
    EXPECT_EQ(r.read(proto::CHIP_DETECT_MAGIC_REG), proto::ESP32_MAGIC);
    // The last four MAC bytes, first one highest. The next word holds the first two, 24 and 0A, in
    // its low half and the MAC's CRC, 0xBE, above them.
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 4), 0xC4000001u);
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 8), 0x00BE240Au);
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 12), 0x0000A200u);
    EXPECT_EQ(r.read(proto::APB_CTL_DATE), 0x80000000u);
    EXPECT_EQ(r.read(proto::UART_CLKDIV), 347u);
    // An address nobody has written reads as zero and does not throw.
    EXPECT_EQ(r.read(0x12345678), 0u);
    // The MAC CRC as espefuse computes it: 24:6f:28:7a:d8:84 -> 0x3E.
    EXPECT_EQ(mac_crc8({0x24, 0x6F, 0x28, 0x7A, 0xD8, 0x84}), 0x3E);
}

TEST(Registers, SpiUserCommandReadsTheFlashIdOfEachSize) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {2u << 20, 0x1540EF}, {4u << 20, 0x1640EF}, {8u << 20, 0x1740EF}, {16u << 20, 0x1840EF}};
    for (auto [size, id] : sizes) {
        RegisterFile r({}, size);
        // The length register holds the number of bits minus one: 23 asks for the three bytes of
        // the id.
        r.write(proto::SPI_MISO_DLEN, 23);
        r.write(proto::SPI_USER, 0x90000000);
        r.write(proto::SPI_USER2, 0x7000009F);
        r.write(proto::SPI_W0, 0);
        // Setting the USR bit starts the transfer, so the registers above must be written first.
        // The bit reads back clear at once, which is what a host polls for.
        r.write(proto::SPI_CMD, proto::SPI_CMD_USR);
        EXPECT_EQ(r.read(proto::SPI_CMD) & proto::SPI_CMD_USR, 0u);
        // The third byte of the id is the power of two of the size: 0x15 is 21, and 2 to the 21st
        // is 2 MiB.
        EXPECT_EQ(r.read(proto::SPI_W0), id) << size;
    }
}

TEST(Registers, WriteRegHonoursTheMask) {
    RegisterFile r({}, 4u << 20);
    r.write(0x3FF00000, 0x12345678);
    // Only the bits in the mask change. If the mask were ignored, the zeros below the top byte
    // would wipe out 345678.
    r.write(0x3FF00000, 0xAB000000, 0xFF000000);
    EXPECT_EQ(r.read(0x3FF00000), 0xAB345678u);
}

}  // namespace
}  // namespace esp32sim

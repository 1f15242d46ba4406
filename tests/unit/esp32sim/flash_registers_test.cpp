// NOR semantics of the flash model, its file backing, and the register file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "esp/protocol.h"
#include "nor_flash.h"
#include "registers.h"

namespace esp32sim {
namespace {

namespace proto = esp::proto;

// Checks the flash model and the register file on their own, with no module or protocol in
// between. The flash tests cover programming that can clear bits but not set them, erasing back to
// 0xFF, range errors, and a backing file that follows each change while still open. The register
// tests compare values derived from the MAC, the flash size and the default UART speed, then run a
// flash ID command through the SPI registers.
TEST(NorFlash, ProgramWithoutEraseGivesTheAndOfOldAndNew) {
    NorFlash f(2u << 20);
    f.program(0x100, std::vector<std::uint8_t>{0xF0, 0x3C});
    f.program(0x100, std::vector<std::uint8_t>{0x0F, 0xFF});
    EXPECT_EQ(f.read(0x100, 2)[0], 0x00);
    EXPECT_EQ(f.read(0x100, 2)[1], 0x3C);
    f.erase_sector(0);
    EXPECT_TRUE(f.is_blank(0, 0x1000));
    EXPECT_THROW(f.erase_sector(0x800), std::out_of_range);
    EXPECT_THROW(f.program((2u << 20) - 1, std::vector<std::uint8_t>{1, 2}), std::out_of_range);
}

TEST(NorFlash, FileIsCreatedErasedAndShowsEveryChangeAtOnce) {
    auto path = std::filesystem::temp_directory_path() / "esp32sim_flash_test.bin";
    // A file left by an earlier run would be opened with its old contents, and the checks for 0xFF
    // would no longer prove a fresh, erased file.
    std::filesystem::remove(path);
    {
        NorFlash f(path, 2u << 20);
        EXPECT_EQ(std::filesystem::file_size(path), 2u << 20);
        f.program(0x1234, std::vector<std::uint8_t>{0x42});
        std::ifstream in(path, std::ios::binary);  // read while the flash is still open
        // Starts one byte before the programmed address, so the three bytes read are neighbour,
        // target, neighbour.
        in.seekg(0x1233);
        char bytes[3];
        in.read(bytes, 3);
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0xFF);
        EXPECT_EQ(bytes[1], 0x42);
        EXPECT_EQ(static_cast<std::uint8_t>(bytes[2]), 0xFF);
    }
    {
        NorFlash again(path, 2u << 20);  // contents survive
        EXPECT_EQ(again.read(0x1234, 1)[0], 0x42);
    }
    EXPECT_THROW(NorFlash(path, 1u << 20), std::runtime_error);  // would cut the file
    std::filesystem::remove(path);
}

TEST(Registers, EfuseWordsDescribeTheChipAndTheMac) {
    RegisterFile r({0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01}, 4u << 20);
    EXPECT_EQ(r.read(proto::CHIP_DETECT_MAGIC_REG), proto::ESP32_MAGIC);
    // The last four MAC bytes, C4 00 00 01, fill this word; the next holds the first two, 24 0A,
    // below the CRC byte 0xBE.
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 4), 0xC4000001u);
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 8), 0x00BE240Au);
    EXPECT_EQ(r.read(proto::EFUSE_RD_BASE + 12), 0x0000A200u);
    EXPECT_EQ(r.read(proto::APB_CTL_DATE), 0x80000000u);
    // A 40 MHz clock divided by 115200 is 347.2, cut to 347.
    EXPECT_EQ(r.read(proto::UART_CLKDIV), 347u);
    EXPECT_EQ(r.read(0x12345678), 0u);
    // The MAC CRC as espefuse computes it: 24:6f:28:7a:d8:84 -> 0x3E.
    EXPECT_EQ(mac_crc8({0x24, 0x6F, 0x28, 0x7A, 0xD8, 0x84}), 0x3E);
}

TEST(Registers, SpiUserCommandReadsTheFlashIdOfEachSize) {
    // The ID's top byte is the base-two logarithm of the size: 2 MiB is 2^21 and 21 is 0x15, up to
    // 0x18 for 16 MiB.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {2u << 20, 0x1540EF}, {4u << 20, 0x1640EF}, {8u << 20, 0x1740EF}, {16u << 20, 0x1840EF}};
    for (auto [size, id] : sizes) {
        RegisterFile r({}, size);
        r.write(proto::SPI_MISO_DLEN, 23);
        r.write(proto::SPI_USER, 0x90000000);
        r.write(proto::SPI_USER2, 0x7000009F);
        // Cleared first, so that the ID read back can come only from the command.
        r.write(proto::SPI_W0, 0);
        r.write(proto::SPI_CMD, proto::SPI_CMD_USR);
        EXPECT_EQ(r.read(proto::SPI_CMD) & proto::SPI_CMD_USR, 0u);
        EXPECT_EQ(r.read(proto::SPI_W0), id) << size;
    }
}

TEST(Registers, WriteRegHonoursTheMask) {
    RegisterFile r({}, 4u << 20);
    r.write(0x3FF00000, 0x12345678);
    // Only the top byte is in the mask: 0xAB replaces 0x12 and 0x345678 stays.
    r.write(0x3FF00000, 0xAB000000, 0xFF000000);
    EXPECT_EQ(r.read(0x3FF00000), 0xAB345678u);
}

}  // namespace
}  // namespace esp32sim

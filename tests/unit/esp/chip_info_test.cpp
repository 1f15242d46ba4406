// Chip facts decoded from register values.
#include <gtest/gtest.h>

#include "esp/chip_info.h"

namespace {

namespace chip = esp::chip;

TEST(ChipInfo, DescriptionFromEfuse) {
    // D0WD package at revision 3.0 (all three revision bits set), and older parts.
    EXPECT_EQ(chip::description(0x0000A200, 0x00100000, 0x80000000),
              "ESP32-D0WD-V3 (revision v3.0)");
    EXPECT_EQ(chip::description(0x00008000, 0x00000000, 0x00000000),
              "ESP32-D0WDQ6 (revision v1.0)");
    EXPECT_EQ(chip::description(0x00000A01, 0x01000000, 0), "ESP32-PICO-D4 (revision v0.1)");
    EXPECT_EQ(chip::description(0x00000C00, 0, 0), "ESP32-PICO-V3-02 (revision v0.0)");
}

TEST(ChipInfo, MacFromEfuseWords) {
    EXPECT_EQ(chip::mac_text(chip::mac(0x287AD884, 0x003E246F)), "24:6f:28:7a:d8:84");
    EXPECT_EQ(chip::mac_text(chip::mac(0xC4000001, 0x00BE240A)), "24:0a:c4:00:00:01");
}

TEST(ChipInfo, RomBaudCorrection) {
    // Calibration 2048 and CK8M 50 estimate exactly 40 MHz: no correction.
    EXPECT_EQ(chip::rom_baud_word(921600, 0x00040000, 0x32), 921600u);
    // A slow oscillator estimate scales the value down.
    EXPECT_LT(chip::rom_baud_word(921600, 0x0003F000, 0x32), 921600u);
    EXPECT_EQ(chip::crystal_mhz(347, 115200), 40u);
    EXPECT_EQ(chip::crystal_mhz(226, 115200), 26u);
}

TEST(ChipInfo, FlashSizeFromJedecId) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x001540EF, 2u << 20},   {0x001640EF, 4u << 20},   {0x001740C8, 8u << 20},
        {0x003860C8, 16u << 20},  {0x0000471F, 4u << 20},  // Adesto: size in the device byte
        {0x0000441F, 512u << 10}, {0x001C40EF, 256u << 20},
    };
    for (const auto& [id, bytes] : cases) {
        EXPECT_EQ(chip::flash_size_from_id(id), std::optional<std::uint32_t>(bytes))
            << std::hex << id;
    }
    for (std::uint32_t none : {0x00FFFFFFu, 0u, 0x00FFFF3Fu, 0x004240EFu}) {
        EXPECT_FALSE(chip::flash_size_from_id(none).has_value()) << std::hex << none;
    }
}

}  // namespace

#pragma once
// ESP32 facts decoded from register values: chip name and revision from efuse, the Wi-Fi MAC,
// the crystal, and the flash size from the SPI flash's JEDEC id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace esp::chip {

// Efuse words EFUSE_BLK0_RDATAn, n = 0..6.
constexpr std::uint32_t efuse_word(unsigned n) {
    return 0x3FF5A000u + 4u * n;
}

struct Revision {
    unsigned major = 0;
    unsigned minor = 0;
};

// From efuse word 3, word 5 and APB_CTL_DATE.
Revision revision(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb_date);
// "ESP32-D0WD-V3 (revision v3.0)"
std::string description(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb_date);
// "Wi-Fi", "BT", "Dual Core + LP Core", "240MHz", ... from efuse words 3, 4 and 6.
std::vector<std::string> features(std::uint32_t w3, std::uint32_t w4, std::uint32_t w6);
// MAC bytes from efuse words 1 and 2.
std::array<std::uint8_t, 6> mac(std::uint32_t w1, std::uint32_t w2);
// "24:0a:c4:00:00:01"
std::string mac_text(const std::array<std::uint8_t, 6>& mac);
// 26, 40 or 48 (MHz) from the UART divider measured at `baud`.
unsigned crystal_mhz(std::uint32_t uart_clkdiv, std::uint32_t baud);
// The first word of CHANGE_BAUDRATE for the ROM, which derives its UART clock from an estimate
// of its internal oscillator: cal from RTC_CALI (0x3FF5F06C), ck8m from efuse word 4.
std::uint32_t rom_baud_word(std::uint32_t baud, std::uint32_t rtc_cali, std::uint32_t efuse_w4);

// The flash size in bytes from the JEDEC id in SPI W0 (manufacturer in bits 7..0, capacity in
// 23..16); nothing when the capacity byte is unknown or no flash answered.
std::optional<std::uint32_t> flash_size_from_id(std::uint32_t flash_id);

}  // namespace esp::chip

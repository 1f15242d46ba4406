/*
 * Turns raw register words into facts about an ESP32 and its flash by masking bits and looking the
 * results up. Nothing here reads hardware or keeps state: callers pass in the words they have
 * read, and the same input gives the same answer. The revision feeds the chip's description, while
 * the clock functions estimate a frequency and snap it to a known crystal.
 */
#include "esp/chip_info.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace esp::chip {

// Three bits from three words form a code: apb_date bit 31 is worth 4, w5 bit 20 is worth 2 and w3
// bit 15 is worth 1. All set gives 7, major 3; a combination not listed, such as 5, counts as
// major 0. Minor is w5 bits 25..24, so 0 to 3.
Revision revision(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb_date) {
    unsigned code = ((apb_date >> 31) & 1) << 2 | ((w5 >> 20) & 1) << 1 | ((w3 >> 15) & 1);
    unsigned major = 0;
    switch (code) {
        case 1:
            major = 1;
            break;
        case 3:
            major = 2;
            break;
        case 7:
            major = 3;
            break;
        default:
            major = 0;
            break;
    }
    return Revision{major, (w5 >> 24) & 3};
}

std::string description(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb_date) {
    // The package number has its low three bits in w3 bits 11..9 and its fourth in bit 2. For
    // example, 0xA00 gives 5, and 0x204 gives 1 + 8 = 9, which has no name below.
    const unsigned pkg = ((w3 >> 9) & 7) + (((w3 >> 2) & 1) << 3);
    const bool single_core = w3 & 1;
    const Revision rev = revision(w3, w5, apb_date);
    const bool rev3 = rev.major == 3;
    std::string name;
    switch (pkg) {
        case 0:
            // The single-core name wins over the revision 3 one.
            name = single_core ? "ESP32-S0WDQ6" : rev3 ? "ESP32-D0WDQ6-V3" : "ESP32-D0WDQ6";
            break;
        case 1:
            name = single_core ? "ESP32-S0WD" : rev3 ? "ESP32-D0WD-V3" : "ESP32-D0WD";
            break;
        case 2:
            name = "ESP32-D2WD";
            break;
        case 4:
            name = "ESP32-U4WDH";
            break;
        case 5:
            name = rev3 ? "ESP32-PICO-V3" : "ESP32-PICO-D4";
            break;
        case 6:
            name = "ESP32-PICO-V3-02";
            break;
        case 7:
            name = "ESP32-D0WDR2-V3";
            break;
        default:
            name = "Unknown ESP32";
            break;
    }
    return fmt::format("{} (revision v{}.{})", name, rev.major, rev.minor);
}

std::vector<std::string> features(std::uint32_t w3, std::uint32_t w4, std::uint32_t w6) {
    std::vector<std::string> out = {"Wi-Fi"};
    // This flag is inverted: a set bit means Bluetooth is absent.
    if (!(w3 & (1u << 1))) {
        out.emplace_back("BT");
    }
    out.emplace_back((w3 & 1) ? "Single Core + LP Core" : "Dual Core + LP Core");
    // Bit 12 counts only when bit 13 is set; otherwise no speed is listed.
    if (w3 & (1u << 13)) {
        out.emplace_back((w3 & (1u << 12)) ? "160MHz" : "240MHz");
    }
    // Must stay the same extraction as in description(), or the name and the features would
    // disagree.
    const unsigned pkg = ((w3 >> 9) & 7) + (((w3 >> 2) & 1) << 3);
    if (pkg == 2 || pkg == 4 || pkg == 5 || pkg == 6) {
        out.emplace_back("Embedded Flash");
    }
    if (pkg == 6) {
        out.emplace_back("Embedded PSRAM");
    }
    if ((w4 >> 8) & 0x1F) {
        out.emplace_back("Vref calibration in eFuse");
    }
    if (w3 & (1u << 14)) {
        out.emplace_back("BLK3 partially reserved");
    }
    static const char* const CODING[] = {"None", "3/4", "Repeat (UNSUPPORTED)",
                                         "None (may contain encoding data)"};
    out.emplace_back(std::string("Coding Scheme ") + CODING[w6 & 3]);
    return out;
}

// The address starts in the low half of w2 and goes on through w1, high byte first: w2 = 0x240A
// and w1 = 0xC4000001 give 24:0a:c4:00:00:01.
std::array<std::uint8_t, 6> mac(std::uint32_t w1, std::uint32_t w2) {
    return {static_cast<std::uint8_t>(w2 >> 8),  static_cast<std::uint8_t>(w2),
            static_cast<std::uint8_t>(w1 >> 24), static_cast<std::uint8_t>(w1 >> 16),
            static_cast<std::uint8_t>(w1 >> 8),  static_cast<std::uint8_t>(w1)};
}

std::string mac_text(const std::array<std::uint8_t, 6>& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                       m[5]);
}

unsigned crystal_mhz(std::uint32_t uart_clkdiv, std::uint32_t baud) {
    // Divider times baud is the UART's input clock: 347 at 115200 gives 39.97 MHz, reported as 40.
    // The thresholds absorb measuring error.
    double estimate = static_cast<double>(baud) * (uart_clkdiv & 0xFFFFF) / 1e6;
    if (estimate > 45) {
        return 48;
    }
    return estimate > 33 ? 40 : 26;
}

// Scales the baud rate by the ratio of the ROM's estimated crystal to the nominal one, so that its
// mistaken divider still yields the wanted speed. With cal 512 and ck8m 210 the estimate is 42 MHz
// against 40, so 115200 becomes 120960.
std::uint32_t rom_baud_word(std::uint32_t baud, std::uint32_t rtc_cali, std::uint32_t efuse_w4) {
    const double cal = static_cast<double>((rtc_cali >> 7) & 0x1FFFFFF);
    const double ck8m = static_cast<double>(efuse_w4 & 0xFF);
    const double rom_freq = cal * 15625.0 * ck8m / 40.0;
    if (rom_freq <= 0) {
        return baud;  // no calibration to go by: the nominal value is the best guess
    }
    const double valid = rom_freq > 33e6 ? 40e6 : 26e6;
    return static_cast<std::uint32_t>(std::floor(baud * rom_freq / valid));
}

std::optional<std::uint32_t> flash_size_from_id(std::uint32_t flash_id) {
    const std::uint32_t id = flash_id & 0xFFFFFF;
    if (id == 0xFFFFFF || id == 0 || id == 0xFFFF3F) {
        return std::nullopt;
    }
    const unsigned manufacturer = id & 0xFF;
    if (manufacturer == 0x1F) {
        // Adesto encodes the size in the low bits of the device byte.
        switch ((id >> 8) & 0x1F) {
            case 0x04:
                return 512u << 10;
            case 0x05:
                return 1u << 20;
            case 0x06:
                return 2u << 20;
            case 0x07:
                return 4u << 20;
            case 0x08:
                return 8u << 20;
            case 0x09:
                return 16u << 20;
            default:
                return std::nullopt;
        }
    }
    // From 0x12 to 0x1C the byte is the power of two: 0x16 is 22, so 4 MiB. Codes 0x32 to 0x3A
    // mean the same as those 0x20 lower.
    switch ((id >> 16) & 0xFF) {
        case 0x12:
        case 0x32:
            return 256u << 10;
        case 0x13:
        case 0x33:
            return 512u << 10;
        case 0x14:
        case 0x34:
            return 1u << 20;
        case 0x15:
        case 0x35:
            return 2u << 20;
        case 0x16:
        case 0x36:
            return 4u << 20;
        case 0x17:
        case 0x37:
            return 8u << 20;
        case 0x18:
        case 0x38:
            return 16u << 20;
        case 0x19:
        case 0x39:
            return 32u << 20;
        case 0x1A:
        case 0x3A:
        // 0x20 to 0x22 leave the power-of-two rule and stand for 64, 128 and 256 MiB.
        case 0x20:
            return 64u << 20;
        case 0x1B:
        case 0x21:
            return 128u << 20;
        case 0x1C:
        case 0x22:
            return 256u << 20;
        default:
            return std::nullopt;
    }
}

}  // namespace esp::chip

/*
 * Models the chip's registers as a sparse map of written words with fixed and computed values laid
 * over it. read() answers the known addresses itself and falls back to written_, where an address
 * never written reads 0. write() merges the new bits into what read() returns, and setting SPI_USR
 * in SPI_CMD runs run_spi_user_command(). That takes its operands from written_ and leaves its
 * result in SPI_W0, so the host must fill the other SPI registers before SPI_CMD.
 */
#include "registers.h"

#include "esp/protocol.h"

namespace esp32sim {

namespace proto = esp::proto;

namespace {

constexpr std::uint32_t APB_CLOCK = 40'000'000;
constexpr std::uint32_t RTC_SDIO_CONF = 0x3FF48074;
// SPI_USER bits
constexpr std::uint32_t USR_ADDR = 1u << 30;
constexpr std::uint32_t USR_MISO = 1u << 28;

// Fixed efuse words of an ESP32-D0WD-V3, revision v3.0, no security features.
constexpr std::uint32_t EFUSE_W0 = 0x00000000;
constexpr std::uint32_t EFUSE_W3 = 0x0000A200;
constexpr std::uint32_t EFUSE_W4 = 0x00000032;  // CK8M 50: the ROM clock estimate is 40 MHz
constexpr std::uint32_t EFUSE_W5 = 0x00100000;
constexpr std::uint32_t EFUSE_W6 = 0x00000000;
constexpr std::uint32_t APB_DATE_REV3 = 0x80000000;
constexpr std::uint32_t RTC_CALIBRATION = 0x00040000;  // cal 2048 with CK8M 50 -> factor 1

}  // namespace

// Works from the low bit up: a 1 shifted out folds in 0x8C. A MAC of five zero bytes and a final
// 0x01 passes through 8C, 46, 23, 9D, C2, 61, BC and ends at 0x5E.
std::uint8_t mac_crc8(const Mac& mac) {
    std::uint8_t crc = 0;
    for (std::uint8_t byte : mac) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0x8C)
                            : static_cast<std::uint8_t>(crc >> 1);
        }
    }
    return crc;
}

// The capacity byte goes up by one for each doubling above 2 MB: 4 MB takes one step to 0x16 and
// gives 0x001640EF. A size between two powers rounds up, and a smaller one stays at 0x15.
std::uint32_t winbond_flash_id(std::uint32_t flash_size) {
    std::uint32_t capacity = 0x15;  // 2 MB
    for (std::uint32_t s = 2u << 20; s < flash_size; s <<= 1) {
        ++capacity;
    }
    return (capacity << 16) | (0x40u << 8) | 0xEFu;
}

RegisterFile::RegisterFile(const Mac& mac, std::uint32_t flash_size)
    : mac_(mac), flash_id_(winbond_flash_id(flash_size)) {}

void RegisterFile::reset() {
    written_.clear();
    last_spi_command_ = 0;
}

std::uint32_t RegisterFile::read(std::uint32_t address) const {
    switch (address) {
        case proto::CHIP_DETECT_MAGIC_REG:
            return proto::ESP32_MAGIC;
        case proto::EFUSE_RD_BASE + 0:
            return EFUSE_W0;
        // The MAC is stored last byte lowest: AA:BB:CC:DD:EE:FF reads as 0xCCDDEEFF here, and AABB
        // fills the low half of the next word.
        case proto::EFUSE_RD_BASE + 4:
            return static_cast<std::uint32_t>(mac_[2]) << 24 |
                   static_cast<std::uint32_t>(mac_[3]) << 16 |
                   static_cast<std::uint32_t>(mac_[4]) << 8 | mac_[5];
        case proto::EFUSE_RD_BASE + 8:
            return static_cast<std::uint32_t>(mac_crc8(mac_)) << 16 |
                   static_cast<std::uint32_t>(mac_[0]) << 8 | mac_[1];
        case proto::EFUSE_RD_BASE + 12:
            return EFUSE_W3;
        case proto::EFUSE_RD_BASE + 16:
            return EFUSE_W4;
        case proto::EFUSE_RD_BASE + 20:
            return EFUSE_W5;
        case proto::EFUSE_RD_BASE + 24:
            return EFUSE_W6;
        case proto::APB_CTL_DATE:
            return APB_DATE_REV3;
        // Integer division drops the fraction, so 115200 baud reads as 347. A speed of 0 reads as
        // 0 instead of dividing by it.
        case proto::UART_CLKDIV:
            return uart_baud_ ? APB_CLOCK / uart_baud_ : 0;
        case proto::RTC_CALI:
            return RTC_CALIBRATION;
        case proto::GPIO_STRAP:
            return strap_;
        case RTC_SDIO_CONF:
            return 0;
        case proto::SPI_CMD: {
            auto it = written_.find(address);
            // The engine finishes at once: SPI_USR always reads back clear.
            return it == written_.end() ? 0 : (it->second & ~proto::SPI_CMD_USR);
        }
        default:
            break;
    }
    auto it = written_.find(address);
    return it == written_.end() ? 0 : it->second;
}

void RegisterFile::write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    // The old value comes from read(), not from the map, so a masked write to a computed register
    // merges with what the host would see there.
    std::uint32_t old = read(address);
    std::uint32_t now = (value & mask) | (old & ~mask);
    written_[address] = now;
    if (address == proto::SPI_CMD && (now & proto::SPI_CMD_USR)) {
        run_spi_user_command();
        written_[address] = now & ~proto::SPI_CMD_USR;
    }
}

void RegisterFile::run_spi_user_command() {
    auto reg = [this](std::uint32_t a) {
        auto it = written_.find(a);
        return it == written_.end() ? 0u : it->second;
    };
    std::uint32_t user = reg(proto::SPI_USER);
    std::uint8_t command = static_cast<std::uint8_t>(reg(proto::SPI_USER2) & 0xFF);
    // Recorded before the MISO test, so that write-only commands show up too.
    last_spi_command_ = command;
    if (!(user & USR_MISO)) {
        return;  // write-only commands (reset 0x66/0x99, XMC recovery) change nothing here
    }
    std::uint32_t result = 0;
    switch (command) {
        case 0x9F:
            result = flash_id_;
            break;    // RDID
        case 0x5A: {  // SFDP: signature "SFDP" at address 0
            // The 24-bit flash address sits in the top bits of SPI_ADDR, hence the shift:
            // 0x00001000 means address 0x10, which reads as all ones.
            std::uint32_t address = (user & USR_ADDR) ? (reg(proto::SPI_ADDR) >> 8) : 0;
            result = address == 0 ? 0x50444653 : 0xFFFFFFFF;
            break;
        }
        case 0x05:
        case 0x35:
        case 0x15:
            result = 0;
            break;  // status registers: idle, no protection
        default:
            result = 0xFFFFFFFF;
            break;
    }
    written_[proto::SPI_W0] = result;
}

}  // namespace esp32sim

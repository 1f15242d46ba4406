#pragma once
// The registers a host reads and writes over READ_REG/WRITE_REG: chip magic, efuse words (chip
// "ESP32-D0WD-V3 (revision v3.0)", MAC), UART divider, RTC calibration, strapping, and the SPI1
// user-command engine that answers flash id (RDID), SFDP and status reads.
#include <array>
#include <cstdint>
#include <map>

namespace esp32sim {

using Mac = std::array<std::uint8_t, 6>;

// CRC-8 of the MAC as kept in efuse (reflected polynomial 0x8C, initial value 0).
std::uint8_t mac_crc8(const Mac& mac);

// JEDEC id of a Winbond W25Q part of that size as read into SPI W0: EF 40 15..18.
std::uint32_t winbond_flash_id(std::uint32_t flash_size);

class RegisterFile {
  public:
    RegisterFile(const Mac& mac, std::uint32_t flash_size);

    std::uint32_t read(std::uint32_t address) const;
    // (value & mask) | (old & ~mask); a write of SPI_USR to SPI_CMD runs the user command.
    void write(std::uint32_t address, std::uint32_t value, std::uint32_t mask = 0xFFFFFFFF);

    // The UART divider follows the module's current speed (40 MHz APB clock).
    void set_uart_baud(std::uint32_t baud) { uart_baud_ = baud; }
    // GPIO strapping value latched at the last reset: 0x03 download, 0x13 normal boot.
    void set_strap(std::uint32_t strap) { strap_ = strap; }
    // Forget written values (after a reset).
    void reset();

    // Last command the SPI engine ran (0 when none), for tests.
    std::uint8_t last_spi_command() const { return last_spi_command_; }

  private:
    void run_spi_user_command();

    std::map<std::uint32_t, std::uint32_t> written_;
    Mac mac_;
    std::uint32_t flash_id_;
    std::uint32_t uart_baud_ = 115200;
    std::uint32_t strap_ = 0x03;
    std::uint8_t last_spi_command_ = 0;
};

}  // namespace esp32sim

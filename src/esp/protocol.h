#pragma once
// Packets, opcodes and constants of the ESP32 ROM loader and flasher stub protocol, shared by
// the client (src/esp) and the virtual module (tools/esp32sim).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace esp::proto {

using Bytes = std::vector<std::uint8_t>;

enum Op : std::uint8_t {
    FLASH_BEGIN = 0x02,
    FLASH_DATA = 0x03,
    FLASH_END = 0x04,
    MEM_BEGIN = 0x05,
    MEM_END = 0x06,
    MEM_DATA = 0x07,
    SYNC = 0x08,
    WRITE_REG = 0x09,
    READ_REG = 0x0A,
    SPI_SET_PARAMS = 0x0B,
    SPI_ATTACH = 0x0D,
    READ_FLASH_SLOW = 0x0E,
    CHANGE_BAUDRATE = 0x0F,
    FLASH_DEFL_BEGIN = 0x10,
    FLASH_DEFL_DATA = 0x11,
    FLASH_DEFL_END = 0x12,
    SPI_FLASH_MD5 = 0x13,
    GET_SECURITY_INFO = 0x14,
    ERASE_FLASH = 0xD0,
    ERASE_REGION = 0xD1,
    READ_FLASH = 0xD2,
    RUN_USER_CODE = 0xD3,
};

// "FLASH_DEFL_DATA", or "0xNN" for an opcode without a name.
std::string_view op_name(std::uint8_t op);

constexpr std::uint8_t DIRECTION_REQUEST = 0x00;
constexpr std::uint8_t DIRECTION_RESPONSE = 0x01;
constexpr std::size_t HEADER_LEN = 8;

// Status bytes at the end of a response's data.
constexpr std::size_t ROM_STATUS_LEN = 4;
constexpr std::size_t STUB_STATUS_LEN = 2;

// Data commands (MEM_DATA, FLASH_DATA, FLASH_DEFL_DATA): 16-byte header before the data.
constexpr std::size_t DATA_HEADER_LEN = 16;
constexpr std::uint8_t CHECKSUM_SEED = 0xEF;

constexpr std::uint32_t ROM_FLASH_BLOCK = 0x400;
constexpr std::uint32_t STUB_FLASH_BLOCK = 0x4000;
constexpr std::uint32_t RAM_BLOCK = 0x1800;
constexpr std::uint32_t READ_FLASH_PACKET = 0x1000;
constexpr std::uint32_t SECTOR_SIZE = 0x1000;
constexpr std::uint32_t ROM_BAUD = 115200;

// SYNC payload: 07 07 12 20 followed by 32 bytes of 0x55.
Bytes sync_payload();
constexpr std::uint32_t ROM_SYNC_VALUE = 0x20120707;
constexpr int SYNC_REPLIES = 8;

// Chip identity and registers (ESP32).
constexpr std::uint32_t CHIP_DETECT_MAGIC_REG = 0x40001000;
constexpr std::uint32_t ESP32_MAGIC = 0x00F01D83;
constexpr std::uint32_t EFUSE_RD_BASE = 0x3FF5A000;  // word n at base + 4n
constexpr std::uint32_t APB_CTL_DATE = 0x3FF6607C;
constexpr std::uint32_t UART_CLKDIV = 0x3FF40014;
constexpr std::uint32_t RTC_CALI = 0x3FF5F06C;
constexpr std::uint32_t GPIO_STRAP = 0x3FF44038;

// SPI1 user-command engine (flash id).
constexpr std::uint32_t SPI_CMD = 0x3FF42000;
constexpr std::uint32_t SPI_ADDR = 0x3FF42004;
constexpr std::uint32_t SPI_USER = 0x3FF4201C;
constexpr std::uint32_t SPI_USER1 = 0x3FF42020;
constexpr std::uint32_t SPI_USER2 = 0x3FF42024;
constexpr std::uint32_t SPI_MOSI_DLEN = 0x3FF42028;
constexpr std::uint32_t SPI_MISO_DLEN = 0x3FF4202C;
constexpr std::uint32_t SPI_W0 = 0x3FF42080;
constexpr std::uint32_t SPI_CMD_USR = 1u << 18;

// Stub error codes (first status byte).
constexpr std::uint8_t STUB_BAD_DATA_LEN = 0xC0;
constexpr std::uint8_t STUB_BAD_DATA_CHECKSUM = 0xC1;
constexpr std::uint8_t STUB_BAD_BLOCKSIZE = 0xC2;
constexpr std::uint8_t STUB_INVALID_COMMAND = 0xC3;
constexpr std::uint8_t STUB_FAILED_SPI_OP = 0xC4;
constexpr std::uint8_t STUB_NOT_IN_FLASH_MODE = 0xC6;
constexpr std::uint8_t STUB_INFLATE_ERROR = 0xC7;
constexpr std::uint8_t STUB_NOT_ENOUGH_DATA = 0xC8;
constexpr std::uint8_t STUB_TOO_MUCH_DATA = 0xC9;
constexpr std::uint8_t STUB_CMD_NOT_IMPLEMENTED = 0xFF;

// ROM error codes (second status byte when the first is 1).
constexpr std::uint8_t ROM_INVALID_MESSAGE = 0x05;
constexpr std::uint8_t ROM_CHECKSUM_ERROR = 0x07;
constexpr std::uint8_t ROM_FLASH_WRITE_ERROR = 0x08;
constexpr std::uint8_t ROM_INFLATE_ERROR = 0x0B;
constexpr std::uint8_t ROM_INVALID_PARAMETER = 0x64;

// Human-readable meaning of a failing status pair, as a user would want it in a message.
std::string_view rom_error_text(std::uint8_t code);
std::string_view stub_error_text(std::uint8_t code);

// Seed 0xEF, XOR of every byte.
std::uint8_t checksum(std::span<const std::uint8_t> data);

// u32 little-endian helpers.
void put_u32(Bytes& out, std::uint32_t value);
std::uint32_t get_u32(std::span<const std::uint8_t> data, std::size_t offset);

// Unframed command packet: 00, op, u16 length, u32 checksum, payload.
Bytes command_packet(std::uint8_t op, std::span<const std::uint8_t> payload,
                     std::uint32_t checksum = 0);
// Payload of a data command: u32 length, u32 sequence, 8 zero bytes, data.
Bytes data_payload(std::span<const std::uint8_t> data, std::uint32_t sequence);

struct Command {
    std::uint8_t op = 0;
    std::uint32_t checksum = 0;
    Bytes payload;
};
// A request frame, or nothing when the frame is not one (wrong direction, short, bad length).
std::optional<Command> parse_command(std::span<const std::uint8_t> frame);

struct Response {
    std::uint8_t op = 0;
    std::uint32_t value = 0;
    Bytes data;  // response data including the trailing status bytes
};
// A response frame, or nothing when the frame is not one.
std::optional<Response> parse_response(std::span<const std::uint8_t> frame);
// Unframed response packet: 01, op, u16 size, u32 value, data.
Bytes response_packet(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data);

}  // namespace esp::proto

/*
 * Builds and takes apart loader packets in their unframed form, and turns opcodes and error bytes
 * into text. command_packet and parse_command mirror each other for requests, as response_packet
 * and parse_response do for replies; both pairs share an 8-byte header with little-endian fields.
 * A data command nests two layers: data_payload puts its own 16-byte header before the block, and
 * command_packet wraps the result. Apart from a per-thread buffer in op_name, no state is kept
 * between calls.
 */
#include "esp/protocol.h"

#include <array>
#include <cstdio>

namespace esp::proto {

std::string_view op_name(std::uint8_t op) {
    switch (op) {
        case FLASH_BEGIN:
            return "FLASH_BEGIN";
        case FLASH_DATA:
            return "FLASH_DATA";
        case FLASH_END:
            return "FLASH_END";
        case MEM_BEGIN:
            return "MEM_BEGIN";
        case MEM_END:
            return "MEM_END";
        case MEM_DATA:
            return "MEM_DATA";
        case SYNC:
            return "SYNC";
        case WRITE_REG:
            return "WRITE_REG";
        case READ_REG:
            return "READ_REG";
        case SPI_SET_PARAMS:
            return "SPI_SET_PARAMS";
        case SPI_ATTACH:
            return "SPI_ATTACH";
        case READ_FLASH_SLOW:
            return "READ_FLASH_SLOW";
        case CHANGE_BAUDRATE:
            return "CHANGE_BAUDRATE";
        case FLASH_DEFL_BEGIN:
            return "FLASH_DEFL_BEGIN";
        case FLASH_DEFL_DATA:
            return "FLASH_DEFL_DATA";
        case FLASH_DEFL_END:
            return "FLASH_DEFL_END";
        case SPI_FLASH_MD5:
            return "SPI_FLASH_MD5";
        case GET_SECURITY_INFO:
            return "GET_SECURITY_INFO";
        case ERASE_FLASH:
            return "ERASE_FLASH";
        case ERASE_REGION:
            return "ERASE_REGION";
        case READ_FLASH:
            return "READ_FLASH";
        case RUN_USER_CODE:
            return "RUN_USER_CODE";
        default:
            break;
    }
    // Named opcodes return views of literals, but this view points into a buffer that the next
    // unnamed opcode on the same thread overwrites. Copy the text before asking for another one if
    // both are needed.
    static thread_local std::array<char, 8> buf{};
    // "0x", two digits and the terminator take 5 of the 8 bytes; opcode 0xAB gives "0xAB".
    std::snprintf(buf.data(), buf.size(), "0x%02X", op);
    return std::string_view(buf.data());
}

// Codes outside the table, such as 0x68, give "unknown error", which differs from the "undefined
// error" of code 0x00. The views refer to literals, so they stay valid.
std::string_view rom_error_text(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "undefined error";
        case 0x01:
            return "invalid input parameter";
        case 0x02:
            return "out of memory";
        case 0x03:
            return "failed to send the message";
        case 0x04:
            return "failed to receive the message";
        case 0x05:
            return "received message is invalid";
        case 0x06:
            return "bad result of the operation";
        case 0x07:
            return "checksum error";
        case 0x08:
            return "flash write error";
        case 0x09:
            return "flash read error";
        case 0x0A:
            return "flash read length error";
        case 0x0B:
            return "deflate error";
        case 0x0C:
            return "deflate Adler-32 error";
        case 0x0D:
            return "deflate parameter error";
        case 0x0E:
            return "invalid RAM binary size";
        case 0x0F:
            return "invalid RAM binary address";
        case 0x64:
            return "invalid parameter";
        case 0x65:
            return "invalid format";
        case 0x66:
            return "description too long";
        case 0x67:
            return "bad encoding description";
        case 0x69:
            return "insufficient storage";
        default:
            return "unknown error";
    }
}

// The ROM and stub tables share no code, so the caller has to pick the one matching the loader
// that replied: 0x07 is "checksum error" in the ROM table but "unknown error" here.
std::string_view stub_error_text(std::uint8_t code) {
    switch (code) {
        case 0xC0:
            return "bad data length";
        case 0xC1:
            return "bad data checksum";
        case 0xC2:
            return "bad block size";
        case 0xC3:
            return "invalid command";
        case 0xC4:
            return "SPI operation failed";
        case 0xC5:
            return "SPI unlock failed";
        case 0xC6:
            return "not in flash mode";
        case 0xC7:
            return "inflate error";
        case 0xC8:
            return "not enough data";
        case 0xC9:
            return "too much data";
        case 0xFF:
            return "command not implemented";
        default:
            return "unknown error";
    }
}

Bytes sync_payload() {
    Bytes p = {0x07, 0x07, 0x12, 0x20};
    // Brings the payload to 36 bytes. The four bytes before the filler, read as a little-endian
    // u32, equal ROM_SYNC_VALUE.
    p.insert(p.end(), 32, 0x55);
    return p;
}

// Empty data yields the seed itself. For 01 02 the steps are EF ^ 01 = EE, then EE ^ 02 = EC.
// Being an XOR, it doesn't notice bytes that have changed places.
std::uint8_t checksum(std::span<const std::uint8_t> data) {
    std::uint8_t c = CHECKSUM_SEED;
    for (std::uint8_t b : data) {
        c ^= b;
    }
    return c;
}

void put_u32(Bytes& out, std::uint32_t value) {
    // Low byte first: 0x12345678 is appended as 78 56 34 12. Each cast keeps only the lowest 8
    // bits of the shifted value.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 24));
}

// There is no bounds check: offset + 4 must not exceed data.size(). The parsers below meet this by
// testing for a full header before they read the u32 at offset 4.
std::uint32_t get_u32(std::span<const std::uint8_t> data, std::size_t offset) {
    // Each byte is widened to u32 before its shift; left as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<std::uint32_t>(data[offset]) |
           static_cast<std::uint32_t>(data[offset + 1]) << 8 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

Bytes command_packet(std::uint8_t op, std::span<const std::uint8_t> payload,
                     std::uint32_t checksum_value) {
    Bytes out;
    out.reserve(HEADER_LEN + payload.size());
    out.push_back(DIRECTION_REQUEST);
    out.push_back(op);
    // The length field has 16 bits, so the payload may hold at most 65535 bytes. A full stub block
    // of 0x4000 bytes plus its data header makes 0x4010, sent as 10 40.
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    // The checksum is carried as given, not computed here; a caller that needs one gets it from
    // checksum() and passes it in.
    put_u32(out, checksum_value);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes data_payload(std::span<const std::uint8_t> data, std::uint32_t sequence) {
    Bytes out;
    out.reserve(DATA_HEADER_LEN + data.size());
    // Counts the data alone, whereas the length in the packet header also includes these 16 bytes:
    // for 0x400 data bytes this field says 0x400 and the packet header 0x410.
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    put_u32(out, sequence);
    put_u32(out, 0);
    put_u32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::optional<Command> parse_command(std::span<const std::uint8_t> frame) {
    // The size test comes first, so frame[0] is not read from an empty frame and the header reads
    // below stay in range.
    if (frame.size() < HEADER_LEN || frame[0] != DIRECTION_REQUEST) {
        return std::nullopt;
    }
    std::size_t length = frame[2] | (frame[3] << 8);
    // The subtraction can't wrap after the size test above. The match must be exact: a 10-byte
    // frame has to declare a length of 2, and both missing and surplus bytes reject it.
    if (frame.size() - HEADER_LEN != length) {
        return std::nullopt;
    }
    Command c;
    c.op = frame[1];
    c.checksum = get_u32(frame, 4);
    c.payload.assign(frame.begin() + HEADER_LEN, frame.end());
    return c;
}

std::optional<Response> parse_response(std::span<const std::uint8_t> frame) {
    if (frame.size() < HEADER_LEN || frame[0] != DIRECTION_RESPONSE) {
        return std::nullopt;
    }
    std::size_t size = frame[2] | (frame[3] << 8);
    // Looser than parse_command: bytes beyond the declared size are tolerated and left out of
    // r.data. A 14-byte frame declaring 4 is accepted with 4 data bytes, while one declaring 7 is
    // rejected.
    if (frame.size() - HEADER_LEN < size) {
        return std::nullopt;
    }
    Response r;
    r.op = frame[1];
    r.value = get_u32(frame, 4);
    r.data.assign(frame.begin() + HEADER_LEN, frame.begin() + HEADER_LEN + size);
    return r;
}

// The data must already end with the status bytes, as nothing is added here; its size has to fit
// the 16-bit field.
Bytes response_packet(std::uint8_t op, std::uint32_t value, std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve(HEADER_LEN + data.size());
    out.push_back(DIRECTION_RESPONSE);
    out.push_back(op);
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    put_u32(out, value);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace esp::proto

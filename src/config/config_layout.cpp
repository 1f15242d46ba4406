/*
 * Finds the configuration block through the partition table and reads single fields from a copy of
 * it in memory. The readers accept a block of any length: field_bytes clips a field to the bytes
 * present, read_text and read_hex build on it, and read_byte checks its own bound.
 */
#include "config/config_layout.h"

#include <algorithm>

#include "common/encoding.h"
#include "programmer/partitions.h"

namespace updater {

std::uint32_t config_start(const PartitionTable& table) {
    return table.start("config");
}

std::uint32_t config_length(const PartitionTable& table) {
    return table.size("config");
}

Bytes extend_block(std::span<const std::uint8_t> block, std::uint32_t length) {
    Bytes out(block.begin(), block.end());
    // Without this test, resize would cut a longer block.
    if (out.size() < length) {
        out.resize(length, 0x00);
    }
    return out;
}

std::span<const std::uint8_t> field_bytes(std::span<const std::uint8_t> block,
                                          const ConfigField& f) {
    // Must come first: the unsigned subtraction below would wrap for a block ending before the
    // offset.
    if (block.size() <= f.offset) {
        return {};
    }
    // A 60-byte block gives wifi_ssid (offset 54, width 33) min(33, 6) = 6 bytes.
    return block.subspan(f.offset, std::min<std::size_t>(f.width, block.size() - f.offset));
}

std::optional<std::string> read_text(std::span<const std::uint8_t> block, const ConfigField& f) {
    // The last byte of a text field is its terminator and is never part of the text, even when a
    // writer filled the field completely.
    auto bytes = field_bytes(block, f);
    bytes = bytes.first(std::min<std::size_t>(bytes.size(), f.width - 1));
    // With no zero byte, find returns the end and all remaining bytes are decoded.
    auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return utf8_decode(bytes.first(static_cast<std::size_t>(zero - bytes.begin())));
}

std::optional<std::uint8_t> read_byte(std::span<const std::uint8_t> block, const ConfigField& f) {
    if (block.size() <= f.offset) {
        return std::nullopt;
    }
    return block[f.offset];
}

std::string read_hex(std::span<const std::uint8_t> block, const ConfigField& f) {
    return hex_upper(field_bytes(block, f));
}

}  // namespace updater

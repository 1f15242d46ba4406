#pragma once
// The configuration block: the 4096-byte record at the `config` partition in which a module keeps
// its identity and settings. The layout is shared with the module's firmware, so every field sits
// at a fixed offset with a fixed width, and every byte outside the fields is carried through
// unchanged by every edit.
//
// CONFIG_LAYOUT is the one description of that layout: readers, editors, displays and tests all
// take offsets and widths from it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

class PartitionTable;

using Bytes = std::vector<std::uint8_t>;

enum class FieldKind {
    raw,       // raw bytes (MAC, Sigfox credentials)
    text,      // UTF-8 text padded with zero bytes; the last byte is the terminator
    byte,      // one byte holding a code or a number 0..255
    flag,      // one byte: 0x01 true, 0x00 false
    reserved,  // not ours: carried unchanged
};

struct ConfigField {
    std::string_view name;  // the firmware's name of the field
    std::uint32_t offset;   // from the start of the block
    std::uint32_t width;    // in bytes
    FieldKind kind;
    // Text fields: whether writers keep at most width-1 characters (cloud-service and LTE) or
    // every character (Wi-Fi).
    bool cut_to_terminator = false;
    // Name used in messages about the field's value.
    std::string_view label = {};

    constexpr std::uint32_t end() const { return offset + width; }
};

namespace field {
// clang-format off
inline constexpr ConfigField smac               {"smac",                  0,    8, FieldKind::raw};
inline constexpr ConfigField sid                {"sid",                   8,    4, FieldKind::raw};
inline constexpr ConfigField pac                {"pac",                  12,    8, FieldKind::raw};
inline constexpr ConfigField privkey            {"privkey",              20,   16, FieldKind::raw};
inline constexpr ConfigField pubkey             {"pubkey",               36,   16, FieldKind::raw};
inline constexpr ConfigField lora_region        {"lora_region",          52,    1, FieldKind::byte};
inline constexpr ConfigField wifi_on_boot       {"wifi_on_boot",         53,    1, FieldKind::byte};
inline constexpr ConfigField wifi_ssid          {"wifi_ssid",            54,   33, FieldKind::text, false, "WiFi SSID"};
inline constexpr ConfigField wifi_pwd           {"wifi_pwd",             87,   65, FieldKind::text, false, "WiFi password"};
inline constexpr ConfigField reserved_152       {"reserved",            152,   10, FieldKind::reserved};
inline constexpr ConfigField device_token       {"device_token",        162,   40, FieldKind::text, true, "Device token"};
inline constexpr ConfigField mqttServiceAddress {"mqttServiceAddress",  202,   40, FieldKind::text, true, "MQTT service address"};
inline constexpr ConfigField userid             {"userid",              242,  100, FieldKind::text, true, "User id"};
inline constexpr ConfigField network_preferences{"network_preferences", 342,   55, FieldKind::text, true, "Network preferences"};
inline constexpr ConfigField extra_preferences  {"extra_preferences",   397,  100, FieldKind::text, true, "Extra preferences"};
inline constexpr ConfigField force_update       {"force_update",        497,    1, FieldKind::flag};
inline constexpr ConfigField auto_start         {"auto_start",          498,    1, FieldKind::flag};
inline constexpr ConfigField reserved_499       {"reserved",            499,   34, FieldKind::reserved};
inline constexpr ConfigField boot_fs_type       {"boot_fs_type",        533,    1, FieldKind::byte};
inline constexpr ConfigField reserved_534       {"reserved",            534,  100, FieldKind::reserved};
inline constexpr ConfigField carrier            {"carrier",             634,  129, FieldKind::text, true, "LTE carrier"};
inline constexpr ConfigField apn                {"apn",                 763,  129, FieldKind::text, true, "LTE APN"};
inline constexpr ConfigField lte_type           {"lte_type",            892,   17, FieldKind::text, true, "LTE type"};
inline constexpr ConfigField cid                {"cid",                 909,    1, FieldKind::byte, false, "LTE cid"};
inline constexpr ConfigField band               {"band",                910,    1, FieldKind::byte, false, "LTE band"};
inline constexpr ConfigField lte_reset          {"lte_reset",           911,    1, FieldKind::flag};
inline constexpr ConfigField reserved_912       {"reserved",            912, 3184, FieldKind::reserved};
// clang-format on
}  // namespace field

// Every field in address order; together they cover the whole block without gaps.
inline constexpr std::array CONFIG_LAYOUT{
    field::smac,
    field::sid,
    field::pac,
    field::privkey,
    field::pubkey,
    field::lora_region,
    field::wifi_on_boot,
    field::wifi_ssid,
    field::wifi_pwd,
    field::reserved_152,
    field::device_token,
    field::mqttServiceAddress,
    field::userid,
    field::network_preferences,
    field::extra_preferences,
    field::force_update,
    field::auto_start,
    field::reserved_499,
    field::boot_fs_type,
    field::reserved_534,
    field::carrier,
    field::apn,
    field::lte_type,
    field::cid,
    field::band,
    field::lte_reset,
    field::reserved_912,
};

inline constexpr std::uint32_t CONFIG_BLOCK_SIZE = field::reserved_912.end();

// The firmware reads the same layout: a field that overlaps another or leaves a gap is a build
// error, not a corrupted module.
constexpr bool layout_is_contiguous() {
    std::uint32_t next = 0;
    for (const ConfigField& f : CONFIG_LAYOUT) {
        if (f.offset != next || f.width == 0) {
            return false;
        }
        next = f.end();
    }
    return next == 4096;
}
static_assert(layout_is_contiguous(), "configuration fields must tile the 4096-byte block");

// Bytes 0..51: the module's identity (LPWAN MAC and Sigfox credentials), replaced whole by
// write_remote.
inline constexpr std::uint32_t IDENTITY_SIZE = field::pubkey.end();

// LoRa region codes as the module's LoRaMAC stack numbers them.
inline constexpr std::uint8_t LORAMAC_REGION_AS923 = 0;
inline constexpr std::uint8_t LORAMAC_REGION_AU915 = 1;
inline constexpr std::uint8_t LORAMAC_REGION_CN470 = 2;
inline constexpr std::uint8_t LORAMAC_REGION_CN779 = 3;
inline constexpr std::uint8_t LORAMAC_REGION_EU433 = 4;
inline constexpr std::uint8_t LORAMAC_REGION_EU868 = 5;
inline constexpr std::uint8_t LORAMAC_REGION_KR920 = 6;
inline constexpr std::uint8_t LORAMAC_REGION_IN865 = 7;
inline constexpr std::uint8_t LORAMAC_REGION_US915 = 8;
inline constexpr std::uint8_t LORAMAC_REGION_US915_HYBRID = 9;
// Stored when the block holds no region (also what the region erase writes).
inline constexpr std::uint8_t LORA_REGION_NONE = 255;

inline constexpr std::uint8_t WIFI_ON_BOOT_ON = 0xBB;
inline constexpr std::uint8_t WIFI_ON_BOOT_OFF = 0xBA;
inline constexpr std::uint8_t BOOT_FS_FATFS = 0x00;
inline constexpr std::uint8_t BOOT_FS_LITTLEFS = 0x01;
inline constexpr std::uint8_t BOOT_FS_NOT_SET = 0xFF;

// Start address and length of the block, from the `config` entry of the run's table as it
// stands now (a firmware package may have moved it).
std::uint32_t config_start(const PartitionTable& table);
std::uint32_t config_length(const PartitionTable& table);

// The block extended at its end with zero bytes to `length` (the `config` length of the run's
// table); a block of that length or longer comes back unchanged.
Bytes extend_block(std::span<const std::uint8_t> block, std::uint32_t length);

// Readers. A block shorter than the layout gives the part of a field it reaches.

// The field's bytes that the block holds (fewer than its width, or none, for a short block).
std::span<const std::uint8_t> field_bytes(std::span<const std::uint8_t> block,
                                          const ConfigField& f);
// A text field: its first width-1 bytes up to the first zero byte, decoded as UTF-8; nothing
// ("not set") when those bytes are not valid UTF-8, as in erased flash.
std::optional<std::string> read_text(std::span<const std::uint8_t> block, const ConfigField& f);
// A one-byte field; nothing when the block does not reach it.
std::optional<std::uint8_t> read_byte(std::span<const std::uint8_t> block, const ConfigField& f);
// A raw field as upper-case hexadecimal digits.
std::string read_hex(std::span<const std::uint8_t> block, const ConfigField& f);

}  // namespace updater

#pragma once
// Editors of the configuration block: pure functions that take a block and new values for some of
// its fields and return a new block in which exactly those fields changed. An absent value leaves
// its field as it was (it never clears it); every byte outside the changed fields is carried
// through. Every editor first extends a short block with zero bytes to `length`: the `config`
// length of the run's partition table (the built-in length unless a package moved it).
//
// Only write_remote talks to the module.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/reporter.h"
#include "config/config_layout.h"

namespace updater {

class DeviceProgrammer;

// Values that arrive either as text (from the command line) or as a number (from code).
using TextOrNumber = std::variant<std::string, std::int64_t>;

// Sigfox credentials as hexadecimal texts: ID 8 digits, PAC 16, keys 32 each. ASCII whitespace
// between byte pairs is skipped.
struct SigfoxValues {
    std::optional<std::string> sid{};
    std::optional<std::string> pac{};
    std::optional<std::string> pubkey{};
    std::optional<std::string> privkey{};
};
// Checks and decodes ID, PAC, private key, public key in that order; the first bad value is an
// InputError and no block is returned. Keeps force_update.
Bytes set_sigfox_config(std::span<const std::uint8_t> block, const SigfoxValues& values,
                        std::uint32_t length = CONFIG_BLOCK_SIZE);

// The seven region names of LORA_REGIONS (exact case) to their LORAMAC_REGION_ codes; anything
// else, numbers and an absent value included, to LORA_REGION_NONE.
std::uint8_t str2region(const std::optional<TextOrNumber>& lora_region_str);
// The name of a code of that table, "NONE" for any other code, nothing for an absent code.
std::optional<std::string> region2str(std::optional<int> lora_region_int);
// Byte 52 becomes str2region(lora_region); the region erase passes 255. Keeps force_update.
Bytes set_lpwan_config(std::span<const std::uint8_t> block,
                       const std::optional<TextOrNumber>& lora_region,
                       std::uint32_t length = CONFIG_BLOCK_SIZE);

struct WifiValues {
    std::optional<std::string> wifi_ssid{};
    std::optional<std::string> wifi_pwd{};
    std::optional<bool> wifi_on_boot{};
};
// Wi-Fi texts are stored whole (a text as long as its field fills it); sets force_update.
Bytes set_wifi_config(std::span<const std::uint8_t> block, const WifiValues& values,
                      std::uint32_t length = CONFIG_BLOCK_SIZE);

struct LteValues {
    std::optional<std::string> carrier{};
    std::optional<std::string> apn{};
    std::optional<std::string> lte_type{};
    std::optional<TextOrNumber> cid{};   // decimal 0..255
    std::optional<TextOrNumber> band{};  // decimal 0..255
    std::optional<bool> reset{};
};
// A cid or band that is not a decimal integer is an InputError; one outside 0..255 a Failure.
// Texts are cut to their field's width-1 characters, each cut reported as a Warning note.
// Sets force_update.
Bytes set_lte_config(std::span<const std::uint8_t> block, const LteValues& values,
                     Reporter& reporter = null_reporter(),
                     std::uint32_t length = CONFIG_BLOCK_SIZE);

// "FatFS", "1" and 1 select FatFS (0x00); every other value selects LittleFS (0x01). Reports
// "File system type set to <b>...</b>" as a Result note, and sets force_update. An absent type
// returns the extended block and changes nothing else.
Bytes set_vorlix_config(std::span<const std::uint8_t> block,
                        const std::optional<TextOrNumber>& boot_fs_type,
                        Reporter& reporter = null_reporter(),
                        std::uint32_t length = CONFIG_BLOCK_SIZE);

struct QuoxelValues {
    std::optional<std::string> userid{};
    std::optional<std::string> device_token{};
    std::optional<std::string> mqttServiceAddress{};
    std::optional<std::string> network_preferences{};
    std::optional<std::string> extra_preferences{};
    std::optional<bool> force_update{};
    std::optional<bool> auto_start{};
};
// Texts are cut to their field's width-1 characters, each cut reported as a Warning note.
Bytes set_quoxel_config(std::span<const std::uint8_t> block, const QuoxelValues& values,
                        Reporter& reporter = null_reporter(),
                        std::uint32_t length = CONFIG_BLOCK_SIZE);

// Replaces the identity region (bytes 0..51: LPWAN MAC and Sigfox credentials) of the block on
// the module with the first 52 bytes of `contents` and keeps every later byte as the module holds
// it. Contents shorter than 52 bytes are an InputError and nothing is read or written.
void write_remote(DeviceProgrammer& programmer, std::span<const std::uint8_t> contents);

}  // namespace updater

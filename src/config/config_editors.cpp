#include "config/config_editors.h"

#include "config/block_change.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "programmer/device_programmer.h"

namespace updater {
namespace {

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length in characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// Bytes taken by the first `characters` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation_byte(text[i]) && seen++ == characters) {
            return i;
        }
    }
    return text.size();
}

// The field's bytes in a block that extend_block prepared. A `config` entry too short for the
// layout cannot hold the field; refuse it instead of writing past the block.
std::span<std::uint8_t> field_span(Bytes& block, const ConfigField& f) {
    if (block.size() < f.end()) {
        throw Failure(fmt::format("The configuration block of {} bytes has no room for {}",
                                  block.size(), f.name));
    }
    return std::span<std::uint8_t>(block).subspan(f.offset, f.width);
}

void put_byte(Bytes& block, const ConfigField& f, std::uint8_t value) {
    field_span(block, f)[0] = value;
}

void put_flag(Bytes& block, const ConfigField& f, const std::optional<bool>& value) {
    if (value) {
        put_byte(block, f, *value ? 0x01 : 0x00);
    }
}

// The text followed by zero bytes up to the field's width. Cloud-service and LTE texts are cut to
// width-1 characters (whole characters only), and the cut is reported as a warning; Wi-Fi texts
// are kept whole. Readers see at most width-1 bytes and stop at the first zero byte, so a text
// that needs the last byte or holds a NUL would read back shorter or, cut inside a character, as
// not set: such a text is refused. Messages name the field only: some of these texts are
// secrets.
void put_text(Bytes& block, const ConfigField& f, const std::optional<std::string>& value,
              Reporter& reporter = null_reporter()) {
    if (!value) {
        return;
    }
    const std::string& text = *value;
    if (!is_valid_utf8(text)) {
        throw InputError(fmt::format("{} is not valid UTF-8 text", f.label));
    }
    const std::size_t length = f.cut_to_terminator ? prefix_bytes(text, f.width - 1) : text.size();
    if (std::find(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), '\0') !=
        text.begin() + static_cast<std::ptrdiff_t>(length)) {
        throw InputError(fmt::format("{} must not contain a NUL character", f.label));
    }
    if (length > f.width - 1) {
        throw InputError(fmt::format("{} is too long: at most {} bytes", f.label, f.width - 1));
    }
    auto target = field_span(block, f);
    std::fill(target.begin(), target.end(), std::uint8_t{0});
    std::copy_n(text.begin(), length, target.begin());
    if (length < text.size()) {
        const std::size_t characters = character_count(text);
        reporter.note({NoteKind::Warning,
                       fmt::format("Warning: {} has {} characters; only the first {} are written",
                                   f.label, characters, f.width - 1),
                       {{"field", std::string(f.name)},
                        {"characters", static_cast<std::int64_t>(characters)},
                        {"written", static_cast<std::int64_t>(f.width - 1)}}});
    }
}

// A Sigfox value: exactly 2*width characters of hexadecimal text, stored as its bytes followed by
// zero bytes to the width (text holding whitespace decodes to fewer bytes).
// A decoding error names the option the value came from, so the user knows which of up to four
// values to fix.
void put_hex(Bytes& block, const ConfigField& f, const std::optional<std::string>& value,
             std::string_view option, std::string_view length_message) {
    if (!value) {
        return;
    }
    if (character_count(*value) != 2 * f.width) {
        throw InputError(std::string(length_message));
    }
    Bytes decoded;
    try {
        decoded = hex_decode(*value);
    } catch (const InputError& e) {
        throw InputError(fmt::format("{}: {}", option, e.what()));
    }
    auto target = field_span(block, f);
    std::fill(target.begin(), target.end(), std::uint8_t{0});
    std::copy(decoded.begin(), decoded.end(), target.begin());
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal integer 0..255 as one byte. Text that is not a decimal integer is an InputError (a
// rejected number conversion); a number out of range is a Failure.
std::uint8_t to_byte_number(const TextOrNumber& value, const ConfigField& f) {
    auto out_of_range = [&f](const auto& shown) {
        return Failure(fmt::format("{} must be between 0 and 255, not {}", f.label, shown));
    };
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        if (*number < 0 || *number > 255) {
            throw out_of_range(*number);
        }
        return static_cast<std::uint8_t>(*number);
    }
    const std::string& text = std::get<std::string>(value);
    std::string_view digits = text;
    while (!digits.empty() && is_ascii_space(digits.front()))
        digits.remove_prefix(1);
    while (!digits.empty() && is_ascii_space(digits.back()))
        digits.remove_suffix(1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw InputError(fmt::format("{} must be a decimal number, not '{}'", f.label, text));
    }
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    digits.remove_prefix(first);
    if (digits.empty()) {
        return 0;
    }
    if (negative || digits.size() > 3) {
        throw out_of_range(text);
    }
    const int number = std::stoi(std::string(digits));
    if (number > 255) {
        throw out_of_range(text);
    }
    return static_cast<std::uint8_t>(number);
}

// Every region the lpwan command accepts, with the code the module's LoRaMAC stack gives it; a
// region stored by its code reads back by its name.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 7> kRegionNames{{
    {"EU868", LORAMAC_REGION_EU868},
    {"US915", LORAMAC_REGION_US915},
    {"AU915", LORAMAC_REGION_AU915},
    {"AS923", LORAMAC_REGION_AS923},
    {"IN865", LORAMAC_REGION_IN865},
    {"CN470", LORAMAC_REGION_CN470},
    {"EU433", LORAMAC_REGION_EU433},
}};

bool selects_fatfs(const TextOrNumber& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number == 1;
    }
    // Exact comparison: "fatfs", "0" and every other text select LittleFS.
    const std::string& text = std::get<std::string>(value);
    return text == "FatFS" || text == "1";
}

// The values a user writes on purpose; any other one (a typo, "fatfs", "0") still selects a file
// system, which the user is told.
bool names_a_file_system(const TextOrNumber& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return *number == 1;
    }
    const std::string& text = std::get<std::string>(value);
    return text == "FatFS" || text == "LittleFS" || text == "1";
}

std::string shown_value(const TextOrNumber& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*number);
    }
    return std::get<std::string>(value);
}

}  // namespace

Bytes set_sigfox_config(std::span<const std::uint8_t> block, const SigfoxValues& values,
                        std::uint32_t length) {
    Bytes out = extend_block(block, length);
    put_hex(out, field::sid, values.sid, "--id", "ID must be 8 HEX characters");
    put_hex(out, field::pac, values.pac, "--pac", "PAC must be 16 HEX characters");
    put_hex(out, field::privkey, values.privkey, "--privkey",
            "private key must be 32 HEX characters");
    put_hex(out, field::pubkey, values.pubkey, "--pubkey", "public key must be 32 HEX characters");
    return out;
}

std::uint8_t str2region(const std::optional<TextOrNumber>& lora_region_str) {
    if (!lora_region_str) {
        return LORA_REGION_NONE;
    }
    const auto* name = std::get_if<std::string>(&*lora_region_str);
    if (name == nullptr) {
        return LORA_REGION_NONE;
    }
    for (const auto& [region, code] : kRegionNames) {
        if (*name == region) {
            return code;
        }
    }
    return LORA_REGION_NONE;
}

std::optional<std::string> region2str(std::optional<int> lora_region_int) {
    if (!lora_region_int) {
        return std::nullopt;
    }
    for (const auto& [region, code] : kRegionNames) {
        if (*lora_region_int == code) {
            return std::string(region);
        }
    }
    return "NONE";
}

Bytes set_lpwan_config(std::span<const std::uint8_t> block,
                       const std::optional<TextOrNumber>& lora_region, std::uint32_t length) {
    Bytes out = extend_block(block, length);
    if (lora_region) {
        put_byte(out, field::lora_region, str2region(lora_region));
    }
    return out;
}

Bytes set_wifi_config(std::span<const std::uint8_t> block, const WifiValues& values,
                      std::uint32_t length) {
    Bytes out = extend_block(block, length);
    if (values.wifi_on_boot) {
        put_byte(out, field::wifi_on_boot,
                 *values.wifi_on_boot ? WIFI_ON_BOOT_ON : WIFI_ON_BOOT_OFF);
    }
    put_text(out, field::wifi_ssid, values.wifi_ssid);
    put_text(out, field::wifi_pwd, values.wifi_pwd);
    // The firmware applies changed network settings only when force_update is set.
    return set_quoxel_config(out, {.force_update = true}, null_reporter(), length);
}

Bytes set_lte_config(std::span<const std::uint8_t> block, const LteValues& values,
                     Reporter& reporter, std::uint32_t length) {
    Bytes out = extend_block(block, length);
    put_text(out, field::carrier, values.carrier, reporter);
    put_text(out, field::apn, values.apn, reporter);
    put_text(out, field::lte_type, values.lte_type, reporter);
    if (values.cid) {
        put_byte(out, field::cid, to_byte_number(*values.cid, field::cid));
    }
    if (values.band) {
        put_byte(out, field::band, to_byte_number(*values.band, field::band));
    }
    put_flag(out, field::lte_reset, values.reset);
    return set_quoxel_config(out, {.force_update = true}, null_reporter(), length);
}

Bytes set_vorlix_config(std::span<const std::uint8_t> block,
                        const std::optional<TextOrNumber>& boot_fs_type, Reporter& reporter,
                        std::uint32_t length) {
    Bytes out = extend_block(block, length);
    if (!boot_fs_type) {
        return out;
    }
    const bool fatfs = selects_fatfs(*boot_fs_type);
    const char* selected = fatfs ? "FatFS" : "LittleFS";
    if (!names_a_file_system(*boot_fs_type)) {
        const std::string value = shown_value(*boot_fs_type);
        reporter.note({NoteKind::Warning,
                       fmt::format("Warning: --fs_type {} is neither 'FatFS' nor 'LittleFS' (exact "
                                   "case); it selects {}",
                                   value, selected),
                       {{"fs_type", value}, {"selected", std::string(selected)}}});
    }
    put_byte(out, field::boot_fs_type, fatfs ? BOOT_FS_FATFS : BOOT_FS_LITTLEFS);
    reporter.note({NoteKind::Result,
                   fmt::format("File system type set to <b>{}</b>", fatfs ? "FatFS" : "LittleFS"),
                   {{"fs_type", std::string(fatfs ? "FatFS" : "LittleFS")}}});
    return set_quoxel_config(out, {.force_update = true}, null_reporter(), length);
}

Bytes set_quoxel_config(std::span<const std::uint8_t> block, const QuoxelValues& values,
                        Reporter& reporter, std::uint32_t length) {
    Bytes out = extend_block(block, length);
    put_text(out, field::device_token, values.device_token, reporter);
    put_text(out, field::mqttServiceAddress, values.mqttServiceAddress, reporter);
    put_text(out, field::userid, values.userid, reporter);
    put_text(out, field::network_preferences, values.network_preferences, reporter);
    put_text(out, field::extra_preferences, values.extra_preferences, reporter);
    put_flag(out, field::force_update, values.force_update);
    put_flag(out, field::auto_start, values.auto_start);
    return out;
}

void write_remote(DeviceProgrammer& programmer, std::span<const std::uint8_t> contents) {
    // Shorter contents would leave part of the identity region undefined; refuse them before the
    // module is touched.
    if (contents.size() < IDENTITY_SIZE) {
        throw InputError(fmt::format("Board configuration must hold at least {} bytes, got {}",
                                     IDENTITY_SIZE, contents.size()));
    }
    const std::uint32_t start = config_start(programmer.partitions());
    lock_block_journal(programmer);
    Bytes block = programmer.read(start, config_length(programmer.partitions()));
    if (block.size() < IDENTITY_SIZE) {
        block.resize(IDENTITY_SIZE, 0x00);
    }
    // The journaled sector: checked (a damaged block is refused, the write keeps most of it)
    // and journaled before the new identity goes in.
    Bytes sector;
    if (start == JOURNALED_SECTOR_START && block.size() == JOURNALED_SECTOR_SIZE) {
        sector = block;
    } else if (flash_holds_journaled_sector(programmer)) {
        sector = read_journaled_sector(programmer);
    }
    BlockCondition condition;
    if (sector.empty()) {
        warn_if_block_blank(programmer, block);
    } else {
        condition = check_block(programmer, sector);
    }
    std::copy_n(contents.begin(), IDENTITY_SIZE, block.begin());
    std::optional<BlockChange> change;
    if (!sector.empty()) {
        change =
            begin_block_change(programmer, sector, condition,
                               {"write_remote", sector_after_write(sector, start, block), false});
    }
    programmer.write(start, block);
    if (change) {
        change->done();
    }
}

}  // namespace updater

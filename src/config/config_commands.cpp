#include "config/config_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/printable.h"
#include "config/block_change.h"
#include "config/config_editors.h"
#include "config/config_layout.h"
#include "programmer/device_programmer.h"

namespace updater {
namespace {

// The block as read, with the journaled sector it lies in and what the journal says of it.
struct ReadBlock {
    // Starts at config_start of the run's table. Displays read their fields from it and editors
    // take it as the base of the new block.
    Bytes block;
    Bytes sector;  // empty when the flash does not hold the journaled sector
    // Keeps its defaults (not damaged, no copy) when sector is empty; write_block then never
    // consults it.
    BlockCondition condition;
    std::uint32_t length = 0;  // the `config` length of the run's table, which editors keep
};

ReadBlock read_block(DeviceProgrammer& programmer) {
    ReadBlock read;
    const PartitionTable& table = programmer.partitions();
    read.length = config_length(table);
    lock_block_journal(programmer);
    read.block = programmer.read(config_start(table), read.length);
    if (config_start(table) == JOURNALED_SECTOR_START &&
        read.block.size() == JOURNALED_SECTOR_SIZE) {
        read.sector = read.block;
    } else if (flash_holds_journaled_sector(programmer)) {
        read.sector = read_journaled_sector(programmer);
    }
    if (read.sector.empty()) {
        warn_if_block_blank(programmer, read.block);
    } else {
        read.condition = check_block(programmer, read.sector);
    }
    return read;
}

// The block as read is journaled on this computer before the new one replaces it. An edit
// keeps every byte it does not change, so a damaged block is refused: the edit would spread it.
void write_block(DeviceProgrammer& programmer, const ReadBlock& read, const Bytes& block,
                 const char* command) {
    // Stays empty when there is no sector to journal, or when begin_block_change finds that the
    // write leaves the sector as it is.
    std::optional<BlockChange> change;
    if (!read.sector.empty()) {
        // Has to come before programmer.write: it throws on a damaged block or an unwritable
        // journal, and the module is then still untouched. The intended sector is the old one with
        // the new block laid over it, so a block of 0x800 bytes at 0x3FF000 would replace the
        // first half and keep the second. The final false says this is not a whole rewrite, which
        // is what makes a damaged block a refusal.
        change = begin_block_change(
            programmer, read.sector, read.condition,
            {command, sector_after_write(read.sector, config_start(programmer.partitions()), block),
             false});
    }
    programmer.write(config_start(programmer.partitions()), block);
    // Reached only if the write did not throw. After a failed write the entry stays pending, and
    // the next run that reads the block compares the sector with both images to tell what
    // happened.
    if (change) {
        change->done();
    }
}

// The field's text as the display shows it: "[not set]" when it is not valid UTF-8.
std::string shown_text(const Bytes& block, const ConfigField& f) {
    return read_text(block, f).value_or("[not set]");
}

// "<key><text>" for a person; the same value under `name` in the result for a machine. The
// module's fields are anyone's text (an SSID is whatever a network calls itself): on the terminal
// control characters are escaped, so they cannot recolour, move or clear it.
void print_text(Console& console, std::vector<NoteField>& result, std::string_view key,
                std::string name, const Bytes& block, const ConfigField& f) {
    const std::string text = shown_text(block, f);
    console.println(fmt::format("{}{}", key, printable(text)));
    result.push_back({std::move(name), text});
}

// The message is left empty: the values travel in the fields alone, and the caller prints its own
// lines for a person.
void report_result(DeviceProgrammer& programmer, std::vector<NoteField> fields) {
    programmer.reporter().note({NoteKind::Result, "", std::move(fields)});
}

// Keeps an option that was not given distinct from one that was, and hands a given value on as
// text without parsing it here.
std::optional<TextOrNumber> as_text_value(const std::optional<std::string>& value) {
    if (!value) {
        return std::nullopt;
    }
    return TextOrNumber(*value);
}

// Wi-Fi on boot as the display shows it: "ON", "OFF" or "[not set]".
std::string wifi_on_boot_text(const Bytes& block) {
    const auto on_boot = read_byte(block, field::wifi_on_boot);
    if (!on_boot) {
        return "[not set]";
    }
    return *on_boot == WIFI_ON_BOOT_OFF || *on_boot == 0xFE ? "OFF" : "ON";
}

// The file system type: "FatFS", "LittleFS", "[not set]"; nothing for a value this tool never
// writes.
std::optional<std::string> fs_type_text(const Bytes& block) {
    const auto fs_type = read_byte(block, field::boot_fs_type);
    if (!fs_type || *fs_type == BOOT_FS_NOT_SET) {
        return "[not set]";
    }
    if (*fs_type == BOOT_FS_FATFS) {
        return "FatFS";
    }
    if (*fs_type == BOOT_FS_LITTLEFS) {
        return "LittleFS";
    }
    return std::nullopt;
}

// The region's name ("NONE" for a code without one); nothing when the block ends before it.
std::optional<std::string> region_name(const Bytes& block) {
    const auto region = read_byte(block, field::lora_region);
    return region ? region2str(*region) : std::optional<std::string>{};
}

// A flag byte (auto_start, lte_reset): "yes" for 1, "no" for 0, "[not set]" for anything else.
std::string flag_text(const Bytes& block, const ConfigField& f) {
    const auto value = read_byte(block, f);
    if (value == 1) {
        return "yes";
    }
    return value == 0 ? "no" : "[not set]";
}

// Whether a key holds anything but erased flash: "yes" or "no"; the key itself is never shown.
std::string key_set_text(const Bytes& block, const ConfigField& f) {
    const auto key = field_bytes(block, f);
    const bool erased =
        std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0xFF; });
    return erased ? "no" : "yes";
}

std::string number_text(const Bytes& block, const ConfigField& f) {
    const auto value = read_byte(block, f);
    return value ? std::to_string(*value) : std::string("[not set]");
}

}  // namespace

// Any one of the four options selects the edit; the others are passed on as they are. With none
// given, the command shows the SID and PAC.
void run_sigfox(DeviceProgrammer& programmer, Console& console, const SigfoxOptions& options) {
    const ReadBlock read = read_block(programmer);
    const Bytes& block = read.block;
    if (options.id || options.pac || options.pubkey || options.privkey) {
        // A bad value ends the command here, before anything is written.
        Bytes updated = set_sigfox_config(block,
                                          {.sid = options.id,
                                           .pac = options.pac,
                                           .pubkey = options.pubkey,
                                           .privkey = options.privkey},
                                          read.length);
        write_block(programmer, read, updated, "sigfox");
        console.restore();
        if (!console.quiet()) {
            console.println("Sigfox credentials programmed successfully");
        }
        return;
    }
    console.restore();
    // The keys are never shown.
    const std::string sid = read_hex(block, field::sid);
    const std::string pac = read_hex(block, field::pac);
    report_result(programmer, {{"sid", sid}, {"pac", pac}});
    console.println("SID: " + sid);
    console.println("PAC: " + pac);
}

void run_lpwan(DeviceProgrammer& programmer, Console& console, const LpwanOptions& options) {
    const ReadBlock read = read_block(programmer);
    const Bytes& block = read.block;
    if (options.region) {
        write_block(programmer, read,
                    set_lpwan_config(block, TextOrNumber(*options.region), read.length), "lpwan");
        report_result(programmer, {{"lora_region", *options.region}});
        console.restore();
        if (!console.quiet()) {
            console.println(fmt::format("Region {} programmed successfully", *options.region));
        }
        return;
    }
    if (options.erase_region) {
        write_block(
            programmer, read,
            set_lpwan_config(block, TextOrNumber(std::int64_t{LORA_REGION_NONE}), read.length),
            "lpwan");
        report_result(programmer, {{"lora_region", std::string("[not set]")}});
        console.restore();
        if (!console.quiet()) {
            console.println("Region erased successfully");
        }
        return;
    }
    console.restore();
    const std::optional<std::string> name = region_name(block);
    if (options.lora_region) {
        report_result(programmer, {{"lora_region", name.value_or("NONE")}});
        console.println(name.value_or("NONE"));
        return;
    }
    const std::string smac = mac_to_string(field_bytes(block, field::smac));
    const std::string sid = read_hex(block, field::sid);
    const std::string pac = read_hex(block, field::pac);
    const std::string region_text = name.value_or("[not set]");
    report_result(programmer,
                  {{"smac", smac}, {"sid", sid}, {"pac", pac}, {"lora_region", region_text}});
    console.println("SMAC: " + smac);
    console.println("SID: " + sid);
    console.println("PAC: " + pac);
    console.println("LORA REGION=" + region_text);
}

void run_wifi(DeviceProgrammer& programmer, Console& console, const WifiOptions& options) {
    const ReadBlock read = read_block(programmer);
    const Bytes& block = read.block;
    if (options.ssid || options.pwd) {
        // No on-boot value: byte 53 stays as the module holds it.
        write_block(programmer, read,
                    set_wifi_config(block, {.wifi_ssid = options.ssid, .wifi_pwd = options.pwd},
                                    read.length),
                    "wifi");
        console.restore();
        return;
    }
    console.restore();
    std::vector<NoteField> result;
    print_text(console, result, "WIFI_SSID=", "wifi_ssid", block, field::wifi_ssid);
    // The display shows the password, so the result carries it too.
    print_text(console, result, "WIFI_PWD=", "wifi_pwd", block, field::wifi_pwd);
    const std::string on_boot_text = wifi_on_boot_text(block);
    console.println("WIFI_ON_BOOT=" + on_boot_text);
    result.push_back({"wifi_on_boot", on_boot_text});
    report_result(programmer, std::move(result));
}

namespace {

// Passes everything on to the run's reporter, and shows warnings to the person at once on
// standard error (the console reporter leaves them to where they arise).
class WarningsOnConsole final : public Reporter {
  public:
    // Holds references only, so the console and the next reporter must outlive it; run_quoxel
    // keeps it on the stack just for the two editor calls.
    WarningsOnConsole(Console& console, Reporter& next) : console_(console), next_(next) {}
    void begin(Phase phase, std::string_view target, std::uint64_t total) override {
        next_.begin(phase, target, total);
    }
    void advance(std::uint64_t done, std::string_view text) override { next_.advance(done, text); }
    void finish() override { next_.finish(); }
    // A warning goes both ways, to standard error and to the next reporter. Other kinds are only
    // passed on.
    void note(const Note& note) override {
        if (note.kind == NoteKind::Warning) {
            console_.eprint(note.message);
        }
        next_.note(note);
    }

  private:
    Console& console_;
    Reporter& next_;
};

// The cloud-service and LTE fields of `options` applied to `block`: what `quoxel` writes.
Bytes with_quoxel_options(const Bytes& block, const QuoxelOptions& options, Reporter& reporter,
                          std::size_t length) {
    const Bytes updated = set_quoxel_config(block,
                                            {.userid = options.uid,
                                             .device_token = options.token,
                                             .mqttServiceAddress = options.mqtt,
                                             .network_preferences = options.nwprefs,
                                             .extra_preferences = options.extraprefs,
                                             .force_update = true,
                                             .auto_start = options.auto_start},
                                            reporter, length);
    return set_lte_config(updated,
                          {.carrier = options.carrier,
                           .apn = options.apn,
                           .lte_type = options.type,
                           .cid = as_text_value(options.cid),
                           .band = as_text_value(options.band),
                           .reset = options.lte_reset},
                          reporter, length);
}

}  // namespace

void run_quoxel(DeviceProgrammer& programmer, Console& console, const QuoxelOptions& options) {
    const ReadBlock read = read_block(programmer);
    const Bytes& block = read.block;
    const bool change = options.token || options.mqtt || options.uid || options.nwprefs ||
                        options.extraprefs || options.auto_start || options.carrier ||
                        options.apn || options.type || options.cid || options.band ||
                        options.lte_reset;
    if (change) {
        WarningsOnConsole reporter(console, programmer.reporter());
        const Bytes updated = with_quoxel_options(block, options, reporter, read.length);
        write_block(programmer, read, updated, "quoxel");
        console.restore();
        return;
    }
    console.restore();
    std::vector<NoteField> result;
    print_text(console, result, "TOKEN=", "token", block, field::device_token);
    print_text(console, result, "SERVER=", "server", block, field::mqttServiceAddress);
    print_text(console, result, "USERID=", "userid", block, field::userid);
    print_text(console, result, "NWPREFS=", "nwprefs", block, field::network_preferences);
    print_text(console, result, "EXTRAPREFS=", "extraprefs", block, field::extra_preferences);
    report_result(programmer, std::move(result));
}

void run_vorlix(DeviceProgrammer& programmer, Console& console, const VorlixOptions& options) {
    const ReadBlock read = read_block(programmer);
    const Bytes& block = read.block;
    if (options.fs_type) {
        // Standard output stays swallowed: this path prints nothing but a warning on standard
        // error for a value that is no file system's name.
        WarningsOnConsole reporter(console, programmer.reporter());
        write_block(programmer, read,
                    set_vorlix_config(block, TextOrNumber(*options.fs_type), reporter, read.length),
                    "vorlix");
        return;
    }
    console.restore();
    // Any other value is one this tool never writes: show nothing.
    if (const std::optional<std::string> shown = fs_type_text(block)) {
        report_result(programmer, {{"fs_type", *shown}});
        console.println("fs_type=" + *shown);
    }
}

void run_settings(DeviceProgrammer& programmer, Console& console, const SettingsOptions& options) {
    const ReadBlock read = read_block(programmer);
    Bytes block = read.block;
    const SigfoxOptions& sigfox = options.sigfox;
    const WifiOptions& wifi = options.wifi;
    const QuoxelOptions& quoxel = options.quoxel;
    const bool sigfox_change = sigfox.id || sigfox.pac || sigfox.pubkey || sigfox.privkey;
    const bool lpwan_change = options.region || options.erase_region;
    const bool wifi_change = wifi.ssid || wifi.pwd;
    const bool quoxel_change = quoxel.token || quoxel.mqtt || quoxel.uid || quoxel.nwprefs ||
                               quoxel.extraprefs || quoxel.auto_start;
    const bool lte_change = quoxel.carrier || quoxel.apn || quoxel.type || quoxel.cid ||
                            quoxel.band || quoxel.lte_reset;
    const bool vorlix_change = options.vorlix.fs_type.has_value();
    if (sigfox_change || lpwan_change || wifi_change || quoxel_change || lte_change ||
        vorlix_change) {
        // Each group's editor on the one block, as its own command would edit it; the first bad
        // value ends the job here, before anything is written.
        WarningsOnConsole reporter(console, programmer.reporter());
        if (sigfox_change) {
            block = set_sigfox_config(block,
                                      {.sid = sigfox.id,
                                       .pac = sigfox.pac,
                                       .pubkey = sigfox.pubkey,
                                       .privkey = sigfox.privkey},
                                      read.length);
        }
        if (options.region) {
            block = set_lpwan_config(block, TextOrNumber(*options.region), read.length);
        } else if (options.erase_region) {
            block =
                set_lpwan_config(block, TextOrNumber(std::int64_t{LORA_REGION_NONE}), read.length);
        }
        if (wifi_change) {
            block =
                set_wifi_config(block, {.wifi_ssid = wifi.ssid, .wifi_pwd = wifi.pwd}, read.length);
        }
        if (quoxel_change || lte_change) {
            block = with_quoxel_options(block, quoxel, reporter, read.length);
        }
        if (vorlix_change) {
            block = set_vorlix_config(block, TextOrNumber(*options.vorlix.fs_type), reporter,
                                      read.length);
        }
        write_block(programmer, read, block, "settings");
        // What the module holds now, not what was meant to be written.
        block = programmer.read(config_start(programmer.partitions()), read.length);
    }
    console.restore();
    // The Sigfox keys are never shown; the password and the token are, as wifi and quoxel show
    // them (the page's server masks them in its events).
    report_result(programmer, {{"smac", mac_to_string(field_bytes(block, field::smac))},
                               {"sid", read_hex(block, field::sid)},
                               {"pac", read_hex(block, field::pac)},
                               {"privkey_set", key_set_text(block, field::privkey)},
                               {"pubkey_set", key_set_text(block, field::pubkey)},
                               {"lora_region", region_name(block).value_or("[not set]")},
                               {"wifi_ssid", shown_text(block, field::wifi_ssid)},
                               {"wifi_pwd", shown_text(block, field::wifi_pwd)},
                               {"wifi_on_boot", wifi_on_boot_text(block)},
                               {"token", shown_text(block, field::device_token)},
                               {"server", shown_text(block, field::mqttServiceAddress)},
                               {"userid", shown_text(block, field::userid)},
                               {"nwprefs", shown_text(block, field::network_preferences)},
                               {"extraprefs", shown_text(block, field::extra_preferences)},
                               {"auto_start", flag_text(block, field::auto_start)},
                               {"carrier", shown_text(block, field::carrier)},
                               {"apn", shown_text(block, field::apn)},
                               {"lte_type", shown_text(block, field::lte_type)},
                               {"cid", number_text(block, field::cid)},
                               {"band", number_text(block, field::band)},
                               {"lte_reset", flag_text(block, field::lte_reset)},
                               {"fs_type", fs_type_text(block).value_or("[unknown]")}});
}

// Reads just the first field::smac.width bytes of the block instead of calling read_block, so it
// neither settles the journal nor warns about a blank block.
void run_smac(DeviceProgrammer& programmer, Console& console) {
    Bytes mac = programmer.read(config_start(programmer.partitions()), field::smac.width);
    programmer.reporter().note({NoteKind::Result, {}, {{"smac", mac_to_string(mac)}}});
    console.restore();
    console.println("SMAC=" + mac_to_string(mac));
}

// Both checks on --contents come before write_remote, so a missing or undecodable value ends the
// command without a write.
void run_write_remote(DeviceProgrammer& programmer, Console& console,
                      const WriteRemoteOptions& options) {
    if (!options.contents) {
        throw Failure("write_remote needs --contents: the board configuration as base64 text");
    }
    Bytes contents;
    try {
        contents = base64_decode(*options.contents);
    } catch (const InputError& e) {
        // Rethrown under the same type with the option's name in front, so the user sees which
        // argument was bad. Other exceptions pass through unchanged.
        throw InputError(fmt::format("--contents: {}", e.what()));
    }
    write_remote(programmer, contents);
    if (!console.quiet()) {
        console.restore();
        console.println("Board configuration programmed successfully");
    }
}

}  // namespace updater

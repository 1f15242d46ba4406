/*
 * Connects the commands that show or change the module's stored settings to the configuration
 * library. Binding fills an options struct, early checks may tidy its values, later checks reject
 * bad ones, and a thin handler passes the result on. Secrets can also come from files: those
 * options sit beside the library's own struct, and a list of pairs links each file option to the
 * value it stands for. The settings entry gathers the options of several commands into one struct
 * and is kept apart from the registry table.
 */
#include "engine/commands/settings_commands.h"

#include <algorithm>

#include "common/errors.h"

namespace updater {
namespace {

// Each name gets a space in front, including the first: regions A and B give " A B". Callers
// therefore append the list directly after "must be one of:" without a space of their own.
std::string lora_region_list() {
    std::string list;
    for (std::string_view region : LORA_REGIONS) {
        list += " ";
        list += region;
    }
    return list;
}

void bind_sigfox(OptionBinder& b, SigfoxArgs& o) {
    b.text("--id", o.values.id, "Update Sigfox id");
    b.text("--pac", o.values.pac, "Update Sigfox pac");
    b.text("--pubkey", o.values.pubkey, "Update Sigfox public key");
    b.text("--privkey", o.values.privkey, "Update Sigfox private key");
    // The file options are stored outside `values`, because serve_sigfox passes only `values` to
    // the library. sigfox_secrets names the pairs.
    b.secret_file("--pubkey-file", o.pubkey_file);
    b.secret_file("--privkey-file", o.privkey_file);
}

// The pairs hold pointers into `o`, so the list is usable only while that object exists and stays
// where it is. An option added to bind_sigfox with a file form needs its pair here too.
std::vector<SecretOption> sigfox_secrets(SigfoxArgs& o) {
    return {{"--pubkey", "--pubkey-file", &o.values.pubkey, &o.pubkey_file},
            {"--privkey", "--privkey-file", &o.values.privkey, &o.privkey_file}};
}

void bind_wifi(OptionBinder& b, WifiArgs& o) {
    b.text("--ssid", o.values.ssid, "Set Wifi SSID");
    b.text("--pwd", o.values.pwd, "Set Wifi PWD");
    b.secret_file("--pwd-file", o.pwd_file);
}

void bind_quoxel(OptionBinder& b, QuoxelArgs& o) {
    // A reference and not a copy: the binder has to fill the struct that serve_quoxel later hands
    // over.
    QuoxelOptions& v = o.values;
    b.text("--token", v.token, "Set Device Token");
    b.text("--mqtt", v.mqtt, "Set mqttServiceAddress");
    b.text("--uid", v.uid, "Set userId");
    b.text("--nwprefs", v.nwprefs, "Set network preferences");
    b.text("--extraprefs", v.extraprefs, "Set extra preferences");
    b.text("--carrier", v.carrier, "Set LTE carrier");
    b.text("--apn", v.apn, "Set LTE apn");
    b.text("--type", v.type, "Set LTE type");
    b.text("--cid", v.cid, "Set LTE cid");
    b.text("--band", v.band, "Set LTE band");
    // Bound as an optional boolean because a plain flag cannot tell "not given" from "false", and
    // a setting has to be able to be turned off explicitly.
    b.optional_boolean("--lte_reset", v.lte_reset, "Set LTE reset");
    b.optional_boolean("--auto_start", v.auto_start, "Set Quoxel auto_start");
    // Options of this tool's own come after the command's original ones, in help and man page.
    b.secret_file("--token-file", o.token_file);
}

void bind_lpwan(OptionBinder& b, LpwanOptions& o) {
    b.text("--region", o.region, "Set default LORA region");
    b.flag("--erase_region", o.erase_region, "Erase default LORA region");
    b.flag("--lora_region", o.lora_region, "Output only LORA region");
}

// Quotes around the region are dropped before it is checked.
void strip_region_quotes(LpwanOptions& o) {
    if (o.region) {
        // Removes each quote character wherever it stands, not just an outer pair. A value made of
        // quotes alone becomes an empty string that still counts as given, so check_region looks
        // at it as well.
        std::erase(*o.region, '"');
    }
}

// An absent region passes, since the command can also show or erase the current one.
void check_region(const LpwanOptions& o) {
    if (o.region && !check_lora_region(*o.region)) {
        throw InputError("Invalid LoRa region " + *o.region +
                         " must be one of:" + lora_region_list());
    }
}

// The handlers hand the options to the configuration library.
void serve_smac(const NoOptions&, const GlobalOptions&, DeviceProgrammer& programmer,
                Console& console) {
    run_smac(programmer, console);
}

void serve_vorlix(const VorlixOptions& options, const GlobalOptions&, DeviceProgrammer& programmer,
                  Console& console) {
    run_vorlix(programmer, console, options);
}

void serve_sigfox(const SigfoxArgs& options, const GlobalOptions&, DeviceProgrammer& programmer,
                  Console& console) {
    // Only the library's part of the options goes on; the file options have no place in this call.
    // serve_wifi and serve_quoxel do the same.
    run_sigfox(programmer, console, options.values);
}

void serve_write_remote(const WriteRemoteOptions& options, const GlobalOptions&,
                        DeviceProgrammer& programmer, Console& console) {
    run_write_remote(programmer, console, options);
}

void serve_wifi(const WifiArgs& options, const GlobalOptions&, DeviceProgrammer& programmer,
                Console& console) {
    run_wifi(programmer, console, options.values);
}

void serve_quoxel(const QuoxelArgs& options, const GlobalOptions&, DeviceProgrammer& programmer,
                  Console& console) {
    run_quoxel(programmer, console, options.values);
}

void serve_lpwan(const LpwanOptions& options, const GlobalOptions&, DeviceProgrammer& programmer,
                 Console& console) {
    run_lpwan(programmer, console, options);
}

// Uses the option names of the single commands but fills one nested struct, so one run can change
// several groups. There are no file forms for the secrets here, and the entry below lists no
// secret pairs.
void bind_settings(OptionBinder& b, SettingsOptions& o) {
    b.text("--id", o.sigfox.id, "Sigfox id");
    b.text("--pac", o.sigfox.pac, "Sigfox pac");
    b.text("--pubkey", o.sigfox.pubkey, "Sigfox public key");
    b.text("--privkey", o.sigfox.privkey, "Sigfox private key");
    b.text("--region", o.region, "LORA region");
    b.flag("--erase_region", o.erase_region, "Erase the LORA region");
    b.text("--ssid", o.wifi.ssid, "Wifi SSID");
    b.text("--pwd", o.wifi.pwd, "Wifi PWD");
    QuoxelOptions& v = o.quoxel;
    b.text("--token", v.token, "Device Token");
    b.text("--mqtt", v.mqtt, "mqttServiceAddress");
    b.text("--uid", v.uid, "userId");
    b.text("--nwprefs", v.nwprefs, "network preferences");
    b.text("--extraprefs", v.extraprefs, "extra preferences");
    b.optional_boolean("--auto_start", v.auto_start, "Quoxel auto_start");
    b.text("--carrier", v.carrier, "LTE carrier");
    b.text("--apn", v.apn, "LTE apn");
    b.text("--type", v.type, "LTE type");
    b.text("--cid", v.cid, "LTE cid");
    b.text("--band", v.band, "LTE band");
    b.optional_boolean("--lte_reset", v.lte_reset, "LTE reset");
    b.text("--fs_type", o.vorlix.fs_type, "file system type ['FatFS' or 'LittleFS']");
}

void check_settings(const SettingsOptions& o) {
    // The two requests contradict each other, so the run stops before either is tried, even when
    // the region's name is invalid.
    if (o.region && o.erase_region) {
        throw InputError("Set the LORA region or erase it, not both");
    }
    // A temporary struct with nothing but the region set lets both commands share check_region and
    // its error message.
    LpwanOptions lpwan;
    lpwan.region = o.region;
    check_region(lpwan);
}

void serve_settings(const SettingsOptions& options, const GlobalOptions&,
                    DeviceProgrammer& programmer, Console& console) {
    run_settings(programmer, console, options);
}

// The Sigfox ID, PAC and keys belong to one device each: several modules can only show theirs.
std::string sigfox_on_several_ports(const SigfoxArgs& o) {
    const SigfoxOptions& v = o.values;
    // Looks at whether an option was given, not at its content, and counts the key files as well
    // as the keys. If none was given the result is empty, which lets the run go ahead and show
    // each module's values.
    if (v.id || v.pac || v.pubkey || v.privkey || o.pubkey_file || o.privkey_file) {
        return "sigfox --id, --pac and the keys belong to one device each: set them on one port "
               "at a time (with several ports sigfox only shows the values)";
    }
    return {};
}

}  // namespace

// Compares the whole name, case included, with the list. Quotes have to be gone by then: a region
// still wrapped in them would not match.
bool check_lora_region(const std::string& name) {
    return std::find(LORA_REGIONS.begin(), LORA_REGIONS.end(), name) != LORA_REGIONS.end();
}

CommandEntry smac_entry() {
    return make_command<NoOptions>({
        .name = "smac",
        .help = "Show LPWAN MAC",
        .run = serve_smac,
        .several_ports = on_every_module<NoOptions>,
    });
}

CommandEntry vorlix_entry() {
    return make_command<VorlixOptions>({
        .name = "vorlix",
        .help = "Check / Set vorlix parameters",
        .bind =
            [](OptionBinder& b, VorlixOptions& o) {
                b.text("--fs_type", o.fs_type, "Set the file system type ['FatFS' or 'LittleFS']");
            },
        .run = serve_vorlix,
        .several_ports = on_every_module<VorlixOptions>,
    });
}

CommandEntry sigfox_entry() {
    return make_command<SigfoxArgs>({
        .name = "sigfox",
        .help = "Show/Update sigfox details",
        .bind = bind_sigfox,
        .secrets = sigfox_secrets,
        .run = serve_sigfox,
        .several_ports = sigfox_on_several_ports,
    });
}

// The command hides itself while its options are bound, which is why the help texts are empty. It
// stays in the registry, so find_command still finds it by name.
CommandEntry write_remote_entry() {
    return make_command<WriteRemoteOptions>({
        .name = "write_remote",
        .help = "",
        .bind =
            [](OptionBinder& b, WriteRemoteOptions& o) {
                b.hide_command();
                b.text("--contents", o.contents, "");
            },
        .run = serve_write_remote,
    });
}

CommandEntry wifi_entry() {
    return make_command<WifiArgs>({
        .name = "wifi",
        .help = "Get/Set default WIFI parameters",
        .bind = bind_wifi,
        .secrets = [](WifiArgs& o) -> std::vector<SecretOption> {
            // Both pointers lead into the caller's options, so the password's value and its file
            // option can be reached without copying either.
            return {{"--pwd", "--pwd-file", &o.values.pwd, &o.pwd_file}};
        },
        .run = serve_wifi,
        .several_ports = on_every_module<WifiArgs>,
    });
}

CommandEntry quoxel_entry() {
    return make_command<QuoxelArgs>({
        .name = "quoxel",
        .help = "Read/Write quoxel configuration",
        .bind = bind_quoxel,
        .secrets = [](QuoxelArgs& o) -> std::vector<SecretOption> {
            // The token is the one quoxel option with a file form, so the list has a single pair.
            return {{"--token", "--token-file", &o.values.token, &o.token_file}};
        },
        .run = serve_quoxel,
        .several_ports = on_every_module<QuoxelArgs>,
    });
}

// Stripping has to run in the earlier check, as it changes the options, while check_region only
// reads them. A region typed with quotes around it is thus reduced to the bare name before it is
// compared with the list.
CommandEntry lpwan_entry() {
    return make_command<LpwanOptions>({
        .name = "lpwan",
        .help = "Get/Set LPWAN parameters [" + lora_region_list() + "]",
        .bind = bind_lpwan,
        .check_early = strip_region_quotes,
        .check = check_region,
        .run = serve_lpwan,
        .several_ports = on_every_module<LpwanOptions>,
    });
}

// Not part of command_registry(), so find_command does not return it; callers get it through this
// function. The static entry is built on first use and lives until the program ends, which makes
// the returned reference lasting.
const CommandEntry& settings_entry() {
    static const CommandEntry entry = make_command<SettingsOptions>({
        .name = "settings",
        .help = "",
        .bind = bind_settings,
        .check_early =
            [](SettingsOptions& o) {
                // The same clean-up as strip_region_quotes, repeated because the region sits in a
                // different struct here. It has to happen before check_settings compares the name.
                if (o.region) {
                    std::erase(*o.region, '"');
                }
            },
        .check = check_settings,
        .run = serve_settings,
    });
    return entry;
}

}  // namespace updater

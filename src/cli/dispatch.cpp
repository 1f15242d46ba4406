/*
 * Maps each command name to the function that serves it. The table is built once, on first use,
 * and find_dispatch_entry() walks it front to back for an exact match. Handlers that already have
 * the CommandHandler signature go into the table directly; the others sit behind adapters that
 * copy the parsed arguments into their own option records. A found entry may still hold an empty
 * handler, so a caller must test it before the call: invoking an empty std::function throws
 * std::bad_function_call.
 */
#include "cli/dispatch.h"

#include <vector>

#include "backup/backup.h"
#include "cli/device_commands.h"
#include "common/errors.h"
#include "config/config_commands.h"
#include "package/flash_command.h"

namespace updater {
namespace {

// The handlers below take their own option records; these adapters fill them from the parsed
// command line.

void flash_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    // The partition is passed on as parsed, so an absent one stays absent here, unlike in
    // copy_command().
    FlashOptions options;
    options.tar = args.tar;
    options.file = args.file;
    options.partition = args.partition;
    options.secureboot = args.secureboot;
    run_flash_command(programmer, console, options);
}

void copy_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    backup::CopyOptions options;
    // An absent partition becomes the empty string, so from here on "not given" and "given as
    // empty" look the same.
    options.partition = args.partition.value_or("");
    options.file = args.file;
    options.restore = args.restore;
    options.backup = args.backup;
    backup::run_copy(programmer, console, options);
}

// Shared by cb, nvs and ota, which read the same three options. Both direction flags are passed on
// as parsed; no choice between them is made here.
backup::BlockOptions block_options(const CommandLine& args) {
    backup::BlockOptions options;
    options.file = args.file;
    options.restore = args.restore;
    options.backup = args.backup;
    return options;
}

void cb_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    backup::run_cb(programmer, console, block_options(args));
}

void nvs_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    backup::run_nvs(programmer, console, block_options(args));
}

void ota_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    backup::run_ota(programmer, console, block_options(args));
}

// The parameter stays, though unused, because the signature has to fit CommandHandler.
void smac_command(const CommandLine& /*args*/, DeviceProgrammer& programmer, Console& console) {
    run_smac(programmer, console);
}

void vorlix_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    run_vorlix(programmer, console, VorlixOptions{args.fs_type});
}

void sigfox_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    // The values are matched by position, so this order must follow SigfoxOptions; swapping two of
    // the same type would still compile.
    run_sigfox(programmer, console, SigfoxOptions{args.id, args.pac, args.pubkey, args.privkey});
}

void lpwan_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    run_lpwan(programmer, console, LpwanOptions{args.region, args.erase_region, args.lora_region});
}

void wifi_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    run_wifi(programmer, console, WifiOptions{args.ssid, args.pwd});
}

void quoxel_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    // Assigning by name keeps this independent of the field order in QuoxelOptions, unlike the
    // braces used for the shorter records.
    QuoxelOptions options;
    options.token = args.token;
    options.mqtt = args.mqtt;
    options.uid = args.uid;
    options.nwprefs = args.nwprefs;
    options.extraprefs = args.extraprefs;
    options.auto_start = args.auto_start;
    options.carrier = args.carrier;
    options.apn = args.apn;
    options.type = args.type;
    options.cid = args.cid;
    options.band = args.band;
    options.lte_reset = args.lte_reset;
    run_quoxel(programmer, console, options);
}

void write_remote_command(const CommandLine& args, DeviceProgrammer& programmer, Console& console) {
    run_write_remote(programmer, console, WriteRemoteOptions{args.contents});
}

// Names must be unique: the lookup returns the first match, so a second entry of the same name
// would not be reached.
std::vector<DispatchEntry> build_table() {
    return {
        {"list", nullptr},  // answered before any connection
        {"chip_id", chip_id_command},
        {"wmac", wmac_command},
        {"smac", smac_command},
        {"exit", nullptr},  // connecting and leaving programming mode are the whole command
        {"vorlix", vorlix_command},
        {"sigfox", sigfox_command},
        {"flash", flash_command},
        {"copy", copy_command},
        {"write", write_command},
        {"write_remote", write_remote_command},
        {"wifi", wifi_command},
        {"quoxel", quoxel_command},
        {"cb", cb_command},
        {"nvs", nvs_command},
        {"ota", ota_command},
        {"lpwan", lpwan_command},
        {"erase_fs", erase_fs_command},
        {"erase_all", erase_all_command},
    };
}

}  // namespace

std::span<const DispatchEntry> dispatch_table() {
    // Initialised on the first call and not changed afterwards, so the span and the entry pointers
    // handed out stay valid until the program's static objects are destroyed.
    static const std::vector<DispatchEntry> table = build_table();
    return table;
}

// Two outcomes need telling apart: "list" yields an entry whose handler is empty, while an unknown
// name, or "Flash" with a capital, yields nullptr.
const DispatchEntry* find_dispatch_entry(const std::string& command) {
    for (const DispatchEntry& entry : dispatch_table()) {
        if (entry.command == command) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace updater

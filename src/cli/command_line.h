#pragma once
// The parsed command line: one plain record. Value options are absent unless given; flags are
// false unless given. Only the chosen command's own options are ever filled in.
#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct CommandLine {
    // Absent only until validation, which rejects a missing command.
    std::optional<std::string> command;

    // Global options (before the command).
    bool verbose = false;
    bool debug = false;
    bool quiet = false;
    std::optional<std::string> port;     // -p; filled from ESPPORT by validation
    std::optional<std::uint32_t> speed;  // -s; filled from ESPBAUD or 921600 by validation
    bool continuation = false;
    bool noexit = false;
    bool ftdi = false;
    bool pic = false;
    bool reset = false;
    bool json = false;  // --json: machine-readable events on standard output

    // vorlix
    std::optional<std::string> fs_type;
    // sigfox
    std::optional<std::string> id;
    std::optional<std::string> pac;
    std::optional<std::string> pubkey;
    std::optional<std::string> privkey;
    // Files holding a secret on their first line ("-": standard input), in place of the value.
    std::optional<std::string> pubkey_file;
    std::optional<std::string> privkey_file;
    // flash (tar, file, secureboot, partition), copy (partition, file, restore, backup),
    // cb, nvs, ota (file, backup, restore)
    std::optional<std::string> tar;
    std::optional<std::string> file;
    bool secureboot = false;
    std::optional<std::string> partition;
    bool restore = false;
    bool backup = false;
    // write (address, contents), write_remote (contents)
    std::optional<std::uint32_t> address;
    std::optional<std::string> contents;
    // wifi
    std::optional<std::string> ssid;
    std::optional<std::string> pwd;
    std::optional<std::string> pwd_file;
    // quoxel
    std::optional<std::string> token;
    std::optional<std::string> token_file;
    std::optional<std::string> mqtt;
    std::optional<std::string> uid;
    std::optional<std::string> nwprefs;
    std::optional<std::string> extraprefs;
    std::optional<std::string> carrier;
    std::optional<std::string> apn;
    std::optional<std::string> type;
    std::optional<std::string> cid;
    std::optional<std::string> band;
    std::optional<bool> lte_reset;
    std::optional<bool> auto_start;
    // lpwan
    std::optional<std::string> region;
    bool erase_region = false;
    bool lora_region = false;
};

}  // namespace updater

#pragma once
// The commands that read and change the module's settings: smac, vorlix, sigfox, write_remote,
// wifi, quoxel and lpwan.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_commands.h"
#include "engine/command_entry.h"

namespace updater {

// Regions `lpwan --region` accepts, in the order the help and the error message list them.
inline constexpr std::array<std::string_view, 7> LORA_REGIONS = {"EU868", "US915", "AS923", "AU915",
                                                                 "IN865", "CN470", "EU433"};

// True when the name is one of LORA_REGIONS (case matters).
bool check_lora_region(const std::string& name);

// The options of the commands whose secrets may come from a file instead.
struct SigfoxArgs {
    SigfoxOptions values;
    std::optional<std::string> pubkey_file;
    std::optional<std::string> privkey_file;
};

struct WifiArgs {
    WifiOptions values;
    std::optional<std::string> pwd_file;
};

struct QuoxelArgs {
    QuoxelOptions values;
    std::optional<std::string> token_file;
};

CommandEntry smac_entry();
CommandEntry vorlix_entry();
CommandEntry sigfox_entry();
CommandEntry write_remote_entry();
CommandEntry wifi_entry();
CommandEntry quoxel_entry();
CommandEntry lpwan_entry();

// Every setting of the block in one read and, with changes, one write: the page's settings job.
// Not a command of the command line (the registry does not list it); its options bear the
// names of the commands' own (--ssid, --region, --token, --fs_type, ...).
const CommandEntry& settings_entry();

}  // namespace updater

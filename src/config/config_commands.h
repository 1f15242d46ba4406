#pragma once
// The commands that show or change the configuration block: sigfox, lpwan, wifi, quoxel, vorlix,
// smac and write_remote.
//
// Standard output is swallowed while the module is read and written, so the flasher library's own
// texts stay hidden; each handler restores it at a fixed point before printing, and that point
// decides what the user sees. A quiet console (-q) leaves out only the success lines; displays
// always print. Failures are not caught here.
#include <optional>
#include <string>

#include "common/console.h"

namespace updater {

class DeviceProgrammer;

struct SigfoxOptions {
    std::optional<std::string> id{};
    std::optional<std::string> pac{};
    std::optional<std::string> pubkey{};
    std::optional<std::string> privkey{};
};

struct LpwanOptions {
    std::optional<std::string> region{};  // validated against LORA_REGIONS, quotes removed
    bool erase_region = false;
    bool lora_region = false;  // show only the region
};

struct WifiOptions {
    std::optional<std::string> ssid{};
    std::optional<std::string> pwd{};
};

struct QuoxelOptions {
    std::optional<std::string> token{};
    std::optional<std::string> mqtt{};
    std::optional<std::string> uid{};
    std::optional<std::string> nwprefs{};
    std::optional<std::string> extraprefs{};
    std::optional<bool> auto_start{};
    std::optional<std::string> carrier{};
    std::optional<std::string> apn{};
    std::optional<std::string> type{};
    std::optional<std::string> cid{};
    std::optional<std::string> band{};
    std::optional<bool> lte_reset{};
};

struct VorlixOptions {
    std::optional<std::string> fs_type{};
};

// Every setting of the block at once, for a page that shows and edits them together: the
// fields of sigfox, lpwan, wifi, quoxel (with its LTE fields) and vorlix. Absent values leave
// their fields as they are.
struct SettingsOptions {
    SigfoxOptions sigfox{};
    std::optional<std::string> region{};  // a name of LORA_REGIONS, quotes removed
    bool erase_region = false;
    WifiOptions wifi{};
    QuoxelOptions quoxel{};
    VorlixOptions vorlix{};
};

struct WriteRemoteOptions {
    std::optional<std::string> contents{};  // base64
};

void run_sigfox(DeviceProgrammer& programmer, Console& console, const SigfoxOptions& options);
void run_lpwan(DeviceProgrammer& programmer, Console& console, const LpwanOptions& options);
void run_wifi(DeviceProgrammer& programmer, Console& console, const WifiOptions& options);
void run_quoxel(DeviceProgrammer& programmer, Console& console, const QuoxelOptions& options);
void run_vorlix(DeviceProgrammer& programmer, Console& console, const VorlixOptions& options);
void run_smac(DeviceProgrammer& programmer, Console& console);
// Reads the block once; with changes, applies every group's editor to that one block in memory
// and writes it once, as one journaled change; then reports every setting (a write: as read back
// from the module) in one result. A bad value of any group writes nothing.
void run_settings(DeviceProgrammer& programmer, Console& console, const SettingsOptions& options);
void run_write_remote(DeviceProgrammer& programmer, Console& console,
                      const WriteRemoteOptions& options);

}  // namespace updater

#pragma once
// The backup and restore commands: `copy` saves or restores any partition as a raw image file;
// `cb`, `nvs` and `ota` save or restore the configuration block, the non-volatile storage and
// the boot selection record as one-line base64 text files (docs/backup-formats.md). Success
// lines are left out when the console is quiet (-q).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/console.h"
#include "programmer/device_programmer.h"

namespace updater::backup {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct CopyOptions {
    std::string partition;            // an entry of the table, "all" included
    std::optional<std::string> file;  // default: <Wi-Fi MAC>-<partition>.bin
    bool restore = false;
    bool backup = false;
    // Source of the elapsed times in the summary lines; the steady clock when empty.
    Clock now;
};

struct BlockOptions {
    std::optional<std::string> file;  // default: <Wi-Fi MAC><suffix>; "-" backs up to stdout
    bool restore = false;
    bool backup = false;
};

void run_copy(DeviceProgrammer& programmer, Console& console, const CopyOptions& options);

void run_cb(DeviceProgrammer& programmer, Console& console, const BlockOptions& options);
void run_nvs(DeviceProgrammer& programmer, Console& console, const BlockOptions& options);
void run_ota(DeviceProgrammer& programmer, Console& console, const BlockOptions& options);

}  // namespace updater::backup

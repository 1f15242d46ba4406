#pragma once
// The script runner: erases what a script names, writes its images through the protected
// write, and selects the boot partition when the script installed an application and left
// `otadata` alone.
#include <optional>

#include "package/script.h"
#include "programmer/device_programmer.h"

namespace updater {

struct RunOptions {
    // The module's configuration block, handed to every protected write; absent: each write
    // reads it when it needs it.
    std::optional<Bytes> config_block;
    // Erase the file-system area / NVS after the erase pass; the script overrides both.
    bool erase_fs = false;
    bool erase_nvs = false;
};

// An absent script is the input error "Invalid or no script file in firmware package!".
void run_script(DeviceProgrammer& prog, const std::optional<Script>& script,
                const RunOptions& options = {});

}  // namespace updater

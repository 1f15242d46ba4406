#pragma once
// The script runner: erases what a script names, writes its images through the protected
// write, and selects the boot partition when the script installed an application and left
// `otadata` alone.
#include <optional>

#include <string>
#include <vector>

#include "package/protected_write.h"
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

// A write of the script that sent nothing to the module.
struct SkippedWrite {
    std::string target;  // as the script names it
    std::uint32_t start = 0;
    WriteSkip why = WriteSkip::None;
};

struct ScriptOutcome {
    std::vector<SkippedWrite> skipped_writes;  // in script order
};

// An absent script is the input error "Invalid or no script file in firmware package!".
ScriptOutcome run_script(DeviceProgrammer& prog, const std::optional<Script>& script,
                         const RunOptions& options = {});

}  // namespace updater

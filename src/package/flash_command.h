#pragma once
// The `flash` command: a firmware package (-t) or one image file written to a partition or an
// offset (-f with -p).
#include <optional>
#include <string>

#include "common/console.h"
#include "programmer/device_programmer.h"

namespace updater {

struct FlashOptions {
    std::optional<std::string> tar;        // -t/--tar; takes precedence over -f and -p
    std::optional<std::string> file;       // -f/--file
    std::optional<std::string> partition;  // -p/--partition: a name, alias or offset
    bool secureboot = false;
};

// Prints the success line unless the console is quiet (-q).
void run_flash_command(DeviceProgrammer& prog, Console& console, const FlashOptions& options);

}  // namespace updater

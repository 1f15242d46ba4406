#pragma once
// The commands that serve the module itself: chip_id, wmac, write, erase_all and erase_fs.
// Each runs while standard output is swallowed (unless -d or -v) and restores it right before
// printing its result.
#include "cli/command_line.h"
#include "common/console.h"
#include "programmer/device_programmer.h"

namespace updater {

void chip_id_command(const CommandLine& command_line, DeviceProgrammer& programmer,
                     Console& console);
void wmac_command(const CommandLine& command_line, DeviceProgrammer& programmer, Console& console);
void write_command(const CommandLine& command_line, DeviceProgrammer& programmer, Console& console);
void erase_all_command(const CommandLine& command_line, DeviceProgrammer& programmer,
                       Console& console);
void erase_fs_command(const CommandLine& command_line, DeviceProgrammer& programmer,
                      Console& console);

}  // namespace updater

#pragma once
// The commands that serve the module itself: list, chip_id, wmac, exit, write, erase_fs and
// erase_all. Each handler runs while standard output is swallowed (unless -d or -v) and
// restores it right before printing its result.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/command_entry.h"

namespace updater {

struct WriteArgs {
    std::optional<std::uint32_t> address;
    std::optional<std::string> contents;  // base64
};

void chip_id_command(const NoOptions&, const GlobalOptions& globals, DeviceProgrammer& programmer,
                     Console& console);
void wmac_command(const NoOptions&, const GlobalOptions& globals, DeviceProgrammer& programmer,
                  Console& console);
void write_command(const WriteArgs& options, const GlobalOptions& globals,
                   DeviceProgrammer& programmer, Console& console);
void erase_all_command(const NoOptions&, const GlobalOptions& globals, DeviceProgrammer& programmer,
                       Console& console);
void erase_fs_command(const NoOptions&, const GlobalOptions& globals, DeviceProgrammer& programmer,
                      Console& console);

CommandEntry list_entry();
CommandEntry chip_id_entry();
CommandEntry wmac_entry();
CommandEntry exit_entry();
CommandEntry write_entry();
CommandEntry erase_fs_entry();
CommandEntry erase_all_entry();

}  // namespace updater

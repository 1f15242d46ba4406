/*
 * Collects the entries that the command files build into one table and finds an entry in it by its
 * exact name. The table is a function-local static: the first call builds it and it lasts until
 * the program ends, so the spans and entry pointers handed out stay valid after the call.
 */
#include "engine/command_registry.h"

#include "engine/commands/backup_commands.h"
#include "engine/commands/device_commands.h"
#include "engine/commands/flash_commands.h"
#include "engine/commands/gui_command.h"
#include "engine/commands/settings_commands.h"

namespace updater {

std::span<const CommandEntry> command_registry() {
    // One line per command, in the order of the help listing.
    // clang-format off
    static const std::vector<CommandEntry> registry = {
        list_entry(),
        chip_id_entry(),
        wmac_entry(),
        smac_entry(),
        exit_entry(),
        vorlix_entry(),
        sigfox_entry(),
        flash_entry(),
        copy_entry(),
        write_entry(),
        write_remote_entry(),
        wifi_entry(),
        quoxel_entry(),
        cb_entry(),
        nvs_entry(),
        ota_entry(),
        lpwan_entry(),
        erase_fs_entry(),
        erase_all_entry(),
        gui_entry(),
    };
    // clang-format on
    return registry;
}

const CommandEntry* find_command(const std::string& name) {
    // The scan goes in table order, so of two entries with the same name the earlier one would be
    // found.
    for (const CommandEntry& entry : command_registry()) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace updater

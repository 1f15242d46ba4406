#include "cli/dispatch.h"

#include <vector>

#include "cli/device_commands.h"
#include "common/errors.h"

namespace updater {
namespace {

// Stands in for a handler that is not part of this build yet.
CommandHandler not_available(const std::string& command) {
    return [command](const CommandLine&, DeviceProgrammer&, Console&) {
        throw Failure(command + " is not available in this build yet");
    };
}

std::vector<DispatchEntry> build_table() {
    return {
        {"list", nullptr},  // answered before any connection
        {"chip_id", chip_id_command},
        {"wmac", wmac_command},
        {"smac", not_available("smac")},
        {"exit", nullptr},  // connecting and leaving programming mode are the whole command
        {"vorlix", not_available("vorlix")},
        {"sigfox", not_available("sigfox")},
        {"flash", not_available("flash")},
        {"copy", not_available("copy")},
        {"write", write_command},
        {"write_remote", not_available("write_remote")},
        {"wifi", not_available("wifi")},
        {"quoxel", not_available("quoxel")},
        {"cb", not_available("cb")},
        {"nvs", not_available("nvs")},
        {"ota", not_available("ota")},
        {"lpwan", not_available("lpwan")},
        {"erase_fs", erase_fs_command},
        {"erase_all", erase_all_command},
    };
}

}  // namespace

std::span<const DispatchEntry> dispatch_table() {
    static const std::vector<DispatchEntry> table = build_table();
    return table;
}

const DispatchEntry* find_dispatch_entry(const std::string& command) {
    for (const DispatchEntry& entry : dispatch_table()) {
        if (entry.command == command) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace updater

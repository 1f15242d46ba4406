#pragma once
// The dispatch table: which handler serves each command.
#include <functional>
#include <span>
#include <string>

#include "cli/command_line.h"
#include "common/console.h"
#include "programmer/device_programmer.h"

namespace updater {

using CommandHandler = std::function<void(const CommandLine&, DeviceProgrammer&, Console&)>;

struct DispatchEntry {
    std::string command;
    // Empty for the commands the runner serves by its own steps (list, exit).
    CommandHandler handler;
};

// One entry per command.
std::span<const DispatchEntry> dispatch_table();

// The entry of a command, or nullptr when there is none.
const DispatchEntry* find_dispatch_entry(const std::string& command);

}  // namespace updater

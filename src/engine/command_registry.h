#pragma once
// The command registry: every command of the program, one entry each (engine/command_entry.h).
// The parser, the validation and the runner read this table; adding a command means adding its
// entry here and its handler file under commands/.
#include <span>
#include <string>

#include "engine/command_entry.h"

namespace updater {

// Every command, in the order the help lists them (write_remote included although the listing
// hides it).
std::span<const CommandEntry> command_registry();

// The entry of a command, or nullptr when there is none.
const CommandEntry* find_command(const std::string& name);

}  // namespace updater

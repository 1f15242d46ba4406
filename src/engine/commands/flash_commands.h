#pragma once
// The `flash` command: a firmware package, or one image file written to a partition.
#include "engine/command_entry.h"
#include "package/flash_command.h"

namespace updater {

CommandEntry flash_entry();

}  // namespace updater

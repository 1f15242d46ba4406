#pragma once
// Whether a script may change a byte of the configuration block's sector, so that the runner
// saves the block on this computer before its first erase.
#include "package/script.h"
#include "programmer/device_programmer.h"

namespace updater {

// True when an erase of the script, an overwrite or a write at a bare offset, or a protected
// write whose kept window (the `config` entry as the package left it) does not cover the
// sector, reaches the journaled sector. Judged with the tables as they stand when the script
// runs; targets that do not resolve count as nothing (the runner refuses them).
bool script_changes_block_sector(DeviceProgrammer& prog, const Script& script);

}  // namespace updater

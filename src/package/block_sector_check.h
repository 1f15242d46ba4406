#pragma once
// Whether a script may change a byte of the configuration block's sector, so that the runner
// saves the block on this computer before its first erase.
#include "package/script_plan.h"

namespace updater {

// True when an erase step (even one a write to `all` makes moot), an overwrite or a write at a
// bare offset, or a protected write whose kept window (the `config` entry as the package left
// it) does not cover the sector, reaches the journaled sector. Steps that do not resolve count
// as nothing (the run refuses them).
bool script_changes_block_sector(const ScriptPlan& plan);

}  // namespace updater

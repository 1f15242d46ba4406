#pragma once
// Whether a script may change a byte of the configuration block's sector, so that the runner
// journals the block on this computer before its first erase, and what the run means to leave
// in that sector.
#include <span>

#include "package/script_plan.h"
#include "programmer/device_programmer.h"

namespace updater {

// True when an erase step (even one a write to `all` makes moot), an overwrite or a write at a
// bare offset, a protected write whose kept window (the `config` entry as the package left
// it) does not cover the sector, or the boot record reaches the journaled sector. Steps that do
// not resolve count as nothing (the run refuses them).
bool script_changes_block_sector(const ScriptPlan& plan);

// True when the run erases bytes of the journaled sector (an erase step or the whole flash),
// so that finding it blank later in the same run is what was asked for.
bool script_erases_block_sector(const ScriptPlan& plan);

// The journaled sector as a complete run of the plan leaves it, from `before` (the sector as
// the module holds it now); `whole` when the run rewrites every byte of it.
struct SectorOutcome {
    Bytes sector;
    bool whole = false;
    std::vector<Bytes> stages;  // the other states its steps leave the sector in, in order
};
SectorOutcome sector_after_run(const ScriptPlan& plan, std::span<const std::uint8_t> before);

}  // namespace updater

#include "package/block_sector_check.h"

#include "config/block_journal.h"

namespace updater {
namespace {

bool window_covers_sector(const FlashRegion& window) {
    const std::uint64_t end = std::uint64_t{window.start} + window.size;
    return window.start <= JOURNALED_SECTOR_START &&
           end >= std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE;
}

bool step_changes_sector(const ScriptPlan& plan, const ScriptStep& step) {
    const FlashRegion& region = step.region;
    if (step.kind == StepKind::Erase) {
        return touches_journaled_sector(region.start, region.size);
    }
    if (step.kind == StepKind::Overwrite || !step.partition) {
        return touches_journaled_sector(region.start, step.image->size());
    }
    // A protected write fills its partition and keeps the window's bytes.
    return touches_journaled_sector(region.start, region.size) &&
           !window_covers_sector(plan.layout.config);
}

}  // namespace

bool script_changes_block_sector(const ScriptPlan& plan) {
    for (const auto& step : plan.steps) {
        if (!step.invalid && step_changes_sector(plan, step)) {
            return true;
        }
    }
    return false;
}

}  // namespace updater

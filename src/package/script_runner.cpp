#include "package/script_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "config/block_change.h"
#include "package/block_sector_check.h"
#include "package/boot_record.h"
#include "package/protected_write.h"
#include "package/script_check.h"
#include "package/script_plan.h"

namespace updater {
namespace {

// The sectors a write step may rewrite: its partition (or flash) size or its image, whichever
// is longer, widened to whole sectors. Unresolved steps count as everything.
SectorSpan write_footprint(const ScriptStep& w) {
    if (w.invalid) {
        return {0, UINT64_MAX};
    }
    const std::uint64_t length =
        std::max<std::uint64_t>(w.write_size().value_or(0), w.image->size());
    const std::uint64_t start = w.region.start - w.region.start % ERASE_UNIT;
    const std::uint64_t end =
        (std::uint64_t{w.region.start} + length + ERASE_UNIT - 1) / ERASE_UNIT * ERASE_UNIT;
    return {start, end};
}

// An erase that a later write of the same run rewrites completely is left to that write: the
// stub erases what it writes, so the bytes end up the same. Only a "w" to a table partition
// (written filled to the partition's size) or an "o" to one (written as long as its image)
// counts, and only when it stays clear of the configuration block and inside the flash, where
// the protected write neither cuts nor refuses it. It must cover every sector the erase
// clears, not just the range asked for, and no write before it may touch those sectors: should
// the run fail before the covering write while the module still answers, the erase is done
// then, and the flash ends as if it had been done in the erase pass. When the link itself is
// gone (unplugged, a power cut) or the user interrupted the run, nothing more reaches the
// module: the left erase is not done, and its range keeps its old bytes (an NVS the script
// meant to clear keeps its entries) until the package is flashed again. Returns the index of
// that step.
std::optional<std::size_t> covering_write(const ScriptPlan& plan, const FlashRegion& region) {
    const SectorSpan cleared = cleared_sectors(region);
    const std::uint64_t cb_start = plan.layout.config.start;
    const std::uint64_t cb_end = cb_start + plan.layout.config.size;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const ScriptStep& w = plan.steps[i];
        if (!w.is_write()) {
            continue;
        }
        const bool may_cover =
            !w.invalid && w.file_name && w.names_table_entry() && w.target != "all";
        if (may_cover) {
            const std::uint64_t start = w.region.start;
            const std::uint64_t end =
                start + (w.kind == StepKind::Write ? w.region.size : w.image->size());
            const bool cut_or_kept = (w.kind == StepKind::Write && w.image->size() > end - start) ||
                                     end > plan.flash_size || (start < cb_end && end > cb_start);
            if (!cut_or_kept && start <= cleared.start && cleared.end <= end) {
                return i;
            }
        }
        const SectorSpan footprint = write_footprint(w);
        if (footprint.start < cleared.end && cleared.start < footprint.end) {
            return std::nullopt;  // an earlier write lands in the erased sectors
        }
    }
    return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run of a checked plan, phase by phase. The phases share the erases left to later writes
// and how far the write pass got, so that a run that stops can still do those erases.
class ScriptRun {
  public:
    // `warn_blank_block`: false when the run itself erases the block, so that a blank block
    // read on the way is what the user asked for.
    ScriptRun(DeviceProgrammer& prog, const ScriptPlan& plan, const RunOptions& options,
              bool warn_blank_block)
        : prog_(prog), plan_(plan), options_(options), warn_blank_block_(warn_blank_block) {}

    // The erase steps in order, then the file-system and NVS erases the script asked for.
    void erase_phase() {
        erase_steps();
        if (plan_.flags.erase_fs) {
            prog_.erase_fs();
        }
        if (plan_.flags.erase_nvs) {
            const FlashRegion& nvs = plan_.layout.nvs;
            prog_.erase(nvs.start, nvs.size, true);
        }
    }

    // Every image through the protected write, in script order.
    void write_phase() {
        for (const auto& step : plan_.steps) {
            ++next_;
            if (step.kind == StepKind::Erase) {
                continue;
            }
            if (step.invalid) {
                throw InputError(*step.invalid);  // the check refuses these before any erase
            }
            write_step(step);
        }
    }

    // The writes that sent nothing, in script order.
    std::vector<SkippedWrite> skipped_writes() const { return skipped_writes_; }

    void boot_record_phase() {
        if (plan_.boot_record) {
            set_ota(prog_, plan_.boot_record->ota_0, plan_.boot_record->image_size);
        }
    }

    // The run stops before a write that an erase was left to (in the erase pass, or in the
    // write pass at or before that write): try that erase now, so the flash ends as it would
    // have with the erase done in the erase pass. It fails where the link is gone, and the
    // range then keeps its old bytes; not tried after Ctrl-C: the user asked for nothing more
    // to be sent.
    void erase_what_was_left_to_unwritten_steps() {
        for (const auto& [region, by] : deferred_) {
            if (updater::interrupt_requested()) {
                break;
            }
            if (by + 1 >= next_) {
                try {
                    prog_.erase(region.start, region.size);
                } catch (const Failure&) {
                    // the original failure is the one to report
                }
            }
        }
    }

  private:
    void erase_steps() {
        const auto erase_started = std::chrono::steady_clock::now();
        std::uint64_t total_size = 0;
        std::string erased_targets;  // as the script names them, comma-separated
        bool ota_erased = false;
        for (const auto& step : plan_.steps) {
            if (step.kind != StepKind::Erase) {
                continue;
            }
            if (plan_.flags.no_erase) {
                prog_.debug_line(fmt::format(
                    "Ignoring erase instruction {} as entire flash partition is being written.",
                    printable(step.target)));
                continue;
            }
            if (step.scope == EraseScope::FileSystem) {
                continue;  // the file-system erase picks its area by flash size
            }
            if (step.scope == EraseScope::WholeFlash) {
                prog_.erase_all();
                ota_erased = true;
                continue;
            }
            const FlashRegion& region = step.region;
            ota_erased = ota_erased || step.covers_otadata;
            if (ota_erased) {
                prog_.debug_line("OTA partition has been erased.");
            }
            total_size += region.size;
            if (auto by = covering_write(plan_, region)) {
                prog_.reporter().note(
                    {NoteKind::Skipped,
                     fmt::format(
                         "Skipped erasing 0x{:x}..0x{:x}: the write to {} that follows covers it",
                         region.start, region.start + region.size,
                         printable(plan_.steps[*by].target)),
                     {{"address", std::int64_t{region.start}},
                      {"bytes", std::int64_t{region.size}}}});
                deferred_.push_back({region, *by});
                continue;
            }
            prog_.erase(region.start, region.size);
            erased_targets += (erased_targets.empty() ? "" : ",") + step.target;
        }
        if (total_size > 0) {
            prog_.reporter().note(
                {NoteKind::Result,
                 fmt::format("Erased {} in {}", hr_size(total_size),
                             format_timespan(seconds_since(erase_started))),
                 {{"target", erased_targets}, {"bytes", static_cast<std::int64_t>(total_size)}}});
        }
    }

    void write_step(const ScriptStep& step) {
        const std::string file_name = step.file_name.value_or("");
        prog_.debug_line(fmt::format("Writing {} {} {}", printable(file_name),
                                     step.names_table_entry() ? "to partition" : "at offset",
                                     printable(step.target)));
        ScriptWriteOptions write_options;
        write_options.overwrite = step.kind == StepKind::Overwrite;
        write_options.size = step.write_size();
        write_options.file_name = file_name;
        write_options.warn_blank_block = warn_blank_block_;
        const WriteSkip skip = write_script(prog_, step.region.start, *step.image,
                                            options_.config_block, write_options);
        if (skip != WriteSkip::None) {
            skipped_writes_.push_back({step.target, step.region.start, skip});
        }
        if (step.covers_otadata) {
            prog_.debug_line("OTA partition has been written.");
        }
    }

    DeviceProgrammer& prog_;
    const ScriptPlan& plan_;
    const RunOptions& options_;
    const bool warn_blank_block_;
    // Erases left to the write that covers them, with that write's index in the plan.
    std::vector<std::pair<FlashRegion, std::size_t>> deferred_;
    std::size_t next_ = 0;  // the write pass has started the steps before this index
    std::vector<SkippedWrite> skipped_writes_;
};

}  // namespace

ScriptOutcome run_script(DeviceProgrammer& prog, const std::optional<Script>& script,
                         const RunOptions& options) {
    if (!script) {
        throw Classified<InputError>(ErrorClass::Package,
                                     "Invalid or no script file in firmware package!");
    }
    if (script->empty() && !options.erase_fs && !options.erase_nvs) {
        return {};  // nothing to do, nothing to ask the module
    }
    const std::uint32_t flash_size = prog.flash_size();
    const ScriptPlan plan = with_error_class(ErrorClass::Package, [&] {
        return plan_script(*script, prog.partitions(), flash_size, options.erase_fs,
                           options.erase_nvs);
    });
    // Everything the script alone decides fails here, before the first erase.
    with_error_class(ErrorClass::Package, [&] { check_script(plan); });
    // The block's keys cannot be recreated: once the script is known good, and before anything
    // can change them, the block and what the run means to leave in its sector are journaled.
    const bool erases_block = script_erases_block_sector(plan);
    std::optional<BlockChange> change;
    if (script_changes_block_sector(plan)) {
        change = journal_block_change(
            prog,
            [&](std::span<const std::uint8_t> before) {
                SectorOutcome outcome = sector_after_run(plan, before);
                return ChangeIntent{"flash", std::move(outcome.sector), outcome.whole,
                                    std::move(outcome.stages)};
            },
            !erases_block);
    }

    ScriptRun run(prog, plan, options, !erases_block);
    try {
        run.erase_phase();
        run.write_phase();
    } catch (...) {
        run.erase_what_was_left_to_unwritten_steps();
        throw;
    }
    run.boot_record_phase();
    if (change) {
        change->done();
    }
    return {run.skipped_writes()};
}

}  // namespace updater

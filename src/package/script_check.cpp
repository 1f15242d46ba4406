/*
 * Walks a finished script plan in the order of the run and throws at the first step that would
 * fail, working from the plan alone without talking to a module. The erase steps come first, then
 * the flagged file-system and NVS erases, the writes, and the boot record. A step the planner
 * marked invalid becomes an InputError, a range that does not fit becomes a Failure. Writes are
 * judged by plan_protected_write, the same decision write_script carries out, and ranges that meet
 * the configuration block also require that block to lie on the flash.
 */
#include "package/script_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/printable.h"
#include "package/boot_record.h"
#include "package/protected_write.h"
#include "programmer/flash_area.h"

namespace updater {
namespace {

// Both ranges are half-open, so neighbours that only touch do not overlap: 0x9000..0xF000 and
// 0xF000..0x10000 give false, because 0xF000 < 0xF000 fails.
bool overlaps(std::uint64_t start, std::uint64_t end, std::uint64_t other_start,
              std::uint64_t other_end) {
    return start < other_end && other_start < end;
}

std::string past_the_end(const std::optional<std::string>& partition, const FlashRegion& region,
                         std::uint32_t flash_bytes) {
    if (partition) {
        return fmt::format(
            "Partition {} (0x{:X}, size 0x{:X}) runs past the end of the module's "
            "flash ({})",
            printable(*partition), region.start, region.size, flash_size_words(flash_bytes));
    }
    return fmt::format(
        "Erase of 0x{:X} bytes at 0x{:X} runs past the end of the module's flash "
        "({})",
        region.size, region.start, flash_size_words(flash_bytes));
}

// Walks the plan as the runner does and throws where the runner would fail.
class ScriptChecker {
  public:
    explicit ScriptChecker(const ScriptPlan& plan)
        : plan_(plan), window_{plan.layout.config.start, plan.layout.config.size} {}

    void check() const {
        // With no_erase set the erase pass is dropped as a whole, so even an erase step marked
        // invalid raises nothing here; check_write passes over erase steps too.
        if (!plan_.flags.no_erase) {
            for (const auto& step : plan_.steps) {
                if (step.kind == StepKind::Erase) {
                    check_erase(step);
                }
            }
        }
        if (plan_.flags.erase_fs) {
            const FlashRegion& fs = plan_.layout.file_system;
            // The area is tested through the flag and not at its erase step, because a later write
            // to the same target clears the flag and the erase then no longer takes place.
            if (!on_flash(fs.start, fs.size, flash_bytes())) {
                throw Failure(
                    missing_area_message("file-system area", fs.start, fs.size, flash_bytes()));
            }
            touch(fs.start, std::uint64_t{fs.start} + fs.size);
        }
        if (plan_.flags.erase_nvs) {
            check_erased_region("nvs", plan_.layout.nvs);
        }
        for (const auto& step : plan_.steps) {
            check_write(step);
        }
        const FlashRegion& otadata = plan_.layout.otadata;
        if (plan_.boot_record && !on_flash(otadata.start, otadata.size, flash_bytes())) {
            throw Failure(past_the_end("otadata", otadata, flash_bytes()));
        }
        if (plan_.boot_record) {
            check_boot_record_spares_block(otadata);
        }
    }

  private:
    std::uint32_t flash_bytes() const { return plan_.flash_size; }

    void check_erase(const ScriptStep& step) const {
        if (step.invalid) {
            throw InputError(*step.invalid);
        }
        // File-system erases are covered by the erase_fs flag, and a whole-flash erase has the
        // flash size as its extent, so only a region can run past the end.
        if (step.scope == EraseScope::Region) {
            check_erased_region(step.partition, step.region);
        }
    }

    void check_erased_region(const std::optional<std::string>& partition,
                             const FlashRegion& region) const {
        if (region.size == 0) {
            return;  // nothing is sent
        }
        const SectorSpan span = cleared_sectors(region);
        // The end is that of the last cleared sector, not of the requested bytes. With an erase
        // unit of 0x1000 and 0x400000 bytes of flash, 0x900 bytes at 0x3FF800 end at 0x400100,
        // round up to 0x401000 and are refused.
        if (span.end > flash_bytes()) {
            throw Failure(past_the_end(partition, region, flash_bytes()));
        }
        touch(span.start, span.end);
    }

    void check_write(const ScriptStep& step) const {
        if (step.kind == StepKind::Erase) {
            return;
        }
        // This must come before the image is used: a write that carried no image, or an unknown
        // command, has an error here and a null image.
        if (step.invalid) {
            throw InputError(*step.invalid);
        }
        const std::uint32_t start = step.region.start;
        const std::size_t length = step.image->size();
        const WritePlan plan = plan_protected_write(start, length, step.kind == StepKind::Overwrite,
                                                    step.write_size(), flash_bytes(), window_);
        // A plain write is not cut to size, so it has to fit as it stands. A protected write is
        // cut to the partition and the flash by its plan, which leaves only the block's own place
        // to check.
        if (plan.plain) {
            if (!on_flash(start, length, flash_bytes())) {
                throw Failure(content_does_not_fit_message(start, flash_bytes()));
            }
            touch(start, start + std::uint64_t{length});
        } else if (plan.needs_block) {
            touch(window_.start, std::uint64_t{window_.start} + window_.size);
        }
        // Thrown after touch, since write_script obtains the block before it refuses the write; a
        // block that is off the flash is therefore the failure reported first.
        if (plan.failure) {
            throw Failure(*plan.failure);
        }
    }

    // The boot record is a plain write of the whole otadata entry: where that entry meets the
    // block, the record would replace the block's bytes, which no journal copy makes right.
    void check_boot_record_spares_block(const FlashRegion& otadata) const {
        // The record takes at least OTA_RECORD_SIZE bytes even when the otadata entry is smaller,
        // so the longer of the two decides where it ends.
        const std::uint64_t record_end =
            std::uint64_t{otadata.start} + std::max<std::uint64_t>(otadata.size, OTA_RECORD_SIZE);
        const std::uint64_t window_end = std::uint64_t{window_.start} + window_.size;
        if (overlaps(otadata.start, record_end, window_.start, window_end)) {
            throw Failure(fmt::format(
                "The package's otadata (0x{:X}, size 0x{:X}) overlaps its config (0x{:X}, size "
                "0x{:X}): the boot record written to otadata after the application image would "
                "overwrite the configuration block. Nothing was written; the package's "
                "partition table must keep otadata and config apart",
                otadata.start, otadata.size, window_.start, window_.size));
        }
    }

    // A range the run erases or writes, or whose block it keeps: when it meets the
    // configuration block, the block must be on the flash (it is read, kept and saved).
    void touch(std::uint64_t start, std::uint64_t end) const {
        const std::uint64_t window_end = std::uint64_t{window_.start} + window_.size;
        if (overlaps(start, end, window_.start, window_end) &&
            !on_flash(window_.start, window_.size, flash_bytes())) {
            throw Failure(past_the_end("config", plan_.layout.config, flash_bytes()));
        }
    }

    // Held by reference, so the plan has to outlive the checker; check_script uses the checker
    // only within one expression.
    const ScriptPlan& plan_;
    ConfigWindow window_;
};

}  // namespace

void check_script(const ScriptPlan& plan) {
    ScriptChecker(plan).check();
}

}  // namespace updater

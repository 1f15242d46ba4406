#include "package/block_sector_check.h"

#include <algorithm>
#include <vector>

#include "config/block_journal.h"
#include "package/boot_record.h"
#include "package/protected_write.h"

namespace updater {
namespace {

// Full cover is required: a window one byte short at either end returns false, because that byte
// would be open to the write. The end is computed in 64 bits so that a window near the top of the
// address range cannot wrap round.
bool window_covers_sector(const FlashRegion& window) {
    const std::uint64_t end = std::uint64_t{window.start} + window.size;
    return window.start <= JOURNALED_SECTOR_START &&
           end >= std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE;
}

// Expects a step that resolved, since the write branch dereferences step.image;
// script_changes_block_sector tests `invalid` first.
bool step_changes_sector(const ScriptPlan& plan, const ScriptStep& step) {
    const FlashRegion& region = step.region;
    if (step.kind == StepKind::Erase) {
        return touches_journaled_sector(region.start, region.size);
    }
    // These writes end with the image and do not spare the configuration window, so the image's
    // length counts here and not the region's size. sector_after_run uses the same condition to
    // choose its plain write.
    if (step.kind == StepKind::Overwrite || !step.partition) {
        return touches_journaled_sector(region.start, step.image->size());
    }
    // A protected write fills its partition and keeps the window's bytes.
    return touches_journaled_sector(region.start, region.size) &&
           !window_covers_sector(plan.layout.config);
}

// The sector as the run goes: each byte's value, and whether the run wrote it.
class SectorModel {
  public:
    explicit SectorModel(std::span<const std::uint8_t> before)
        : before_(before.begin(), before.end()),
          bytes_(before.begin(), before.end()),
          written_(before.size(), false) {}

    // One step of the run is done: the sector as it leaves it is a state a cut in a later
    // step starts from.
    void step_done() {
        const Bytes& last = stages_.empty() ? before_ : stages_.back();
        if (bytes_ != last) {
            stages_.push_back(bytes_);
        }
    }

    void erase(const SectorSpan& span) {
        for_each_address(span.start, span.end - span.start,
                         [&](std::size_t i, std::uint64_t) { set(i, 0xFF); });
    }
    // `byte_at` gives the byte written at an address, or nothing where the write keeps the
    // module's own byte.
    template <class ByteAt>
    void write(std::uint64_t offset, std::uint64_t length, ByteAt byte_at) {
        for_each_address(offset, length, [&](std::size_t i, std::uint64_t address) {
            if (const auto value = byte_at(address)) {
                set(i, *value);
            }
        });
    }
    SectorOutcome outcome() && {
        const bool whole = std::all_of(written_.begin(), written_.end(), [](bool w) { return w; });
        // Only the states in between: before and the result are the entry's own.
        std::erase_if(stages_,
                      [&](const Bytes& stage) { return stage == before_ || stage == bytes_; });
        return {std::move(bytes_), whole, std::move(stages_)};
    }

  private:
    template <class Visit>
    void for_each_address(std::uint64_t start, std::uint64_t length, Visit visit) {
        // Only the overlap with the sector is visited, so a whole-flash erase costs no more than
        // one sector. For a range that starts 0x10 before the sector and is 0x30 long, the visits
        // run from index 0 to 0x1F. Without overlap `from` is not below `to`, and the loop does
        // nothing.
        const std::uint64_t from = std::max<std::uint64_t>(start, JOURNALED_SECTOR_START);
        const std::uint64_t to = std::min<std::uint64_t>(
            start + length, std::uint64_t{JOURNALED_SECTOR_START} + bytes_.size());
        for (std::uint64_t address = from; address < to; ++address) {
            visit(static_cast<std::size_t>(address - JOURNALED_SECTOR_START), address);
        }
    }
    void set(std::size_t i, std::uint8_t value) {
        bytes_[i] = value;
        written_[i] = true;
    }

    Bytes before_;
    Bytes bytes_;
    std::vector<bool> written_;
    std::vector<Bytes> stages_;
};

// A protected write as write_script carries it out: image bytes, 0xFF fill, and the window's
// own bytes kept where they are. False when the write is refused (the run stops there).
bool model_protected_write(SectorModel& model, const ScriptPlan& plan, const ScriptStep& step) {
    const Bytes& image = *step.image;
    const ConfigWindow window{plan.layout.config.start, plan.layout.config.size};
    const WritePlan write = plan_protected_write(step.region.start, image.size(), false,
                                                 step.write_size(), plan.flash_size, window);
    if (write.failure) {
        return false;
    }
    // No failure and no write means there is nothing to put in flash, so the run goes on to the
    // next step.
    if (!write.write) {
        return true;
    }
    // Segments lie back to back from the write's offset, so `at` has to advance past kept segments
    // too. From 0x1000, segments of 0x100 and 0x200 bytes put the third at 0x1300.
    std::uint64_t at = write.write->offset;
    for (const auto& segment : write.write->segments) {
        const std::uint64_t start = at;
        model.write(
            start, segment.length, [&](std::uint64_t address) -> std::optional<std::uint8_t> {
                switch (segment.source) {
                    case WriteSegment::Source::Content:
                        // `from` is the image index of the segment's first byte. With `from` 0x100
                        // and `start` 0x9000, address 0x9010 takes image[0x110], which stays right
                        // when clipping begins partway through the segment.
                        return image[segment.from + static_cast<std::size_t>(address - start)];
                    case WriteSegment::Source::Fill:
                        return std::uint8_t{0xFF};
                    case WriteSegment::Source::Block:
                        break;
                }
                return std::nullopt;  // the window's bytes land at their own addresses
            });
        at += segment.length;
    }
    return true;
}

}  // namespace

// The boot record is tested over at least OTA_RECORD_SIZE bytes, even if the table gives `otadata`
// less, because set_ota writes that many.
bool script_changes_block_sector(const ScriptPlan& plan) {
    for (const auto& step : plan.steps) {
        if (!step.invalid && step_changes_sector(plan, step)) {
            return true;
        }
    }
    // The boot record is a write like any other: a table that puts `otadata` on the block's
    // sector makes it one that changes the block.
    return plan.boot_record &&
           touches_journaled_sector(
               plan.layout.otadata.start,
               std::max<std::uint64_t>(plan.layout.otadata.size, OTA_RECORD_SIZE));
}

bool script_erases_block_sector(const ScriptPlan& plan) {
    if (plan.flags.no_erase) {
        return false;
    }
    return std::any_of(plan.steps.begin(), plan.steps.end(), [](const ScriptStep& step) {
        if (step.kind != StepKind::Erase || step.invalid) {
            return false;
        }
        if (step.scope == EraseScope::WholeFlash) {
            return true;
        }
        const SectorSpan cleared = cleared_sectors(step.region);
        return step.scope == EraseScope::Region &&
               touches_journaled_sector(cleared.start, cleared.end - cleared.start);
    });
}

SectorOutcome sector_after_run(const ScriptPlan& plan, std::span<const std::uint8_t> before) {
    SectorModel model(before);
    if (!plan.flags.no_erase) {
        for (const auto& step : plan.steps) {
            if (step.kind != StepKind::Erase || step.invalid ||
                step.scope == EraseScope::FileSystem) {
                continue;
            }
            if (step.scope == EraseScope::WholeFlash) {
                model.erase({0, std::uint64_t{plan.flash_size}});
            } else {
                // An erase left to a later write ends the same: that write rewrites its sectors.
                model.erase(cleared_sectors(step.region));
            }
            model.step_done();
        }
    }
    if (plan.flags.erase_fs) {
        model.erase(cleared_sectors(plan.layout.file_system));
        model.step_done();
    }
    if (plan.flags.erase_nvs) {
        model.erase(cleared_sectors(plan.layout.nvs));
        model.step_done();
    }
    for (const auto& step : plan.steps) {
        if (!step.is_write()) {
            continue;
        }
        if (step.invalid) {
            break;  // the run stops here
        }
        if (step.kind == StepKind::Overwrite || !step.partition) {
            const Bytes& image = *step.image;
            const std::uint64_t start = step.region.start;
            model.write(start, image.size(), [&](std::uint64_t address) {
                return std::optional<std::uint8_t>(
                    image[static_cast<std::size_t>(address - start)]);
            });
        } else if (!model_protected_write(model, plan, step)) {
            break;
        }
        model.step_done();
    }
    if (plan.boot_record) {
        const auto record = ota_data_record(plan.boot_record->ota_0, plan.boot_record->image_size);
        const std::uint64_t start = plan.layout.otadata.start;
        const std::uint64_t length =
            std::max<std::uint64_t>(plan.layout.otadata.size, record.size());
        model.write(start, length, [&](std::uint64_t address) {
            const std::uint64_t i = address - start;
            return std::optional<std::uint8_t>(i < record.size() ? record[i] : 0xFF);
        });
    }
    return std::move(model).outcome();
}

}  // namespace updater

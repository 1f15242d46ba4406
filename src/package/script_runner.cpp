#include "package/script_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "config/block_journal.h"
#include "package/block_sector_check.h"
#include "package/boot_record.h"
#include "package/protected_write.h"
#include "package/script_check.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

enum class BootChoice { None, Ota0, Factory };

bool covers_otadata(std::uint64_t start, std::uint64_t size) {
    const std::uint64_t ota_start = PARTITIONS().start("otadata");
    const std::uint64_t ota_end = ota_start + PARTITIONS().size("otadata");
    return start <= ota_start && start + size >= ota_end;
}

// The sectors a write instruction may rewrite: its partition (or flash) size or its image,
// whichever is longer, widened to whole sectors. Unresolvable targets count as everything.
SectorSpan write_footprint(const Instruction& w, std::uint32_t flash_size) {
    const ImageBytes* image = std::get_if<ImageBytes>(&w.argument);
    try {
        const WriteTarget to = write_target_of(w, flash_size);
        const std::uint64_t length =
            std::max<std::uint64_t>(to.size.value_or(0), image && *image ? (*image)->size() : 0);
        const std::uint64_t start = to.start - to.start % ERASE_UNIT;
        const std::uint64_t end =
            (std::uint64_t{to.start} + length + ERASE_UNIT - 1) / ERASE_UNIT * ERASE_UNIT;
        return {start, end};
    } catch (const InputError&) {
        return {0, UINT64_MAX};
    }
}

// An erase that a later write of the same run rewrites completely is left to that write: the
// stub erases what it writes, so the bytes end up the same. Only a "w" to a table partition
// (written filled to the partition's size) or an "o" to one (written as long as its image)
// counts, and only when it stays clear of the configuration block and inside the flash, where
// the protected write neither cuts nor refuses it. It must cover every sector the erase
// clears, not just the range asked for, and no write before it may touch those sectors: should
// the run stop before the covering write, the erase is done then, and the flash ends as if it
// had been done in the erase pass. Returns the index of that instruction.
std::optional<std::size_t> covering_write(const Script& script, const FlashRegion& region,
                                          std::uint64_t flash_size) {
    const SectorSpan cleared = cleared_sectors(region);
    const std::uint64_t cb_start = PARTITIONS().start("config");
    const std::uint64_t cb_end = cb_start + PARTITIONS().size("config");
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Instruction& w = script[i];
        const std::string letter = w.command.substr(0, w.command.find(':'));
        if (letter != "w" && letter != "o") {
            continue;
        }
        const ImageBytes* image = std::get_if<ImageBytes>(&w.argument);
        const SectorSpan footprint = write_footprint(w, static_cast<std::uint32_t>(flash_size));
        const bool may_cover = w.command.find(':') != std::string::npos &&
                               check_partition(w.target) && w.target != "all" && image != nullptr &&
                               *image;
        if (may_cover) {
            const std::uint64_t start = PARTITIONS().start(w.target);
            const std::uint64_t end =
                start + (letter == "w" ? PARTITIONS().size(w.target) : (*image)->size());
            const bool cut_or_kept = (letter == "w" && (*image)->size() > end - start) ||
                                     end > flash_size || (start < cb_end && end > cb_start);
            if (!cut_or_kept && start <= cleared.start && cleared.end <= end) {
                return i;
            }
        }
        if (footprint.start < cleared.end && cleared.start < footprint.end) {
            return std::nullopt;  // an earlier write lands in the erased sectors
        }
    }
    return std::nullopt;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void run_script(DeviceProgrammer& prog, const std::optional<Script>& script,
                const RunOptions& options) {
    if (!script) {
        throw InputError("Invalid or no script file in firmware package!");
    }

    const ScriptFlags flags = scan_script(*script, options.erase_fs, options.erase_nvs);
    if (script->empty() && !flags.erase_fs && !flags.erase_nvs) {
        return;  // nothing to do, nothing to ask the module
    }
    const std::uint32_t flash_size = prog.flash_size();
    // Everything the script alone decides fails here, before the first erase.
    check_script(*script, flags, {flash_size});
    // The block's keys cannot be recreated: save them once the script is known good, before
    // anything can change them.
    if (script_changes_block_sector(prog, *script)) {
        read_and_save_block(prog);
    }

    bool ota_updated = false;
    BootChoice choice = BootChoice::None;
    std::uint32_t img_size = 0;
    // Erases left to the write that covers them, with that write's index in the script.
    std::vector<std::pair<FlashRegion, std::size_t>> deferred;
    std::size_t next = 0;  // the write pass has started the instructions before this index
    try {
        const auto erase_started = std::chrono::steady_clock::now();
        std::uint64_t total_size = 0;
        for (const auto& instruction : *script) {
            if (instruction.command != "e") {
                continue;
            }
            const std::string& target = instruction.target;
            if (flags.no_erase) {
                prog.debug_line(fmt::format(
                    "Ignoring erase instruction {} as entire flash partition is being written.",
                    printable(target)));
                continue;
            }
            if (target == "fs" || target == "fs1") {
                continue;  // the file-system erase below picks its area by flash size
            }
            if (target == "all") {
                prog.erase_all();
                ota_updated = true;
                continue;
            }
            const FlashRegion region = erase_region_of(instruction);
            if (covers_otadata(region.start, region.size)) {
                ota_updated = true;
            }
            if (ota_updated) {
                prog.debug_line("OTA partition has been erased.");
            }
            total_size += region.size;
            if (auto by = covering_write(*script, region, flash_size)) {
                prog.console().println(fmt::format(
                    "Skipped erasing 0x{:x}..0x{:x}: the write to {} that follows covers it",
                    region.start, region.start + region.size, printable((*script)[*by].target)));
                deferred.push_back({region, *by});
                continue;
            }
            prog.erase(region.start, region.size);
        }
        if (total_size > 0) {
            prog.reporter().note({NoteKind::Result,
                                  fmt::format("Erased {} in {}", hr_size(total_size),
                                              format_timespan(seconds_since(erase_started))),
                                  {{"bytes", static_cast<std::int64_t>(total_size)}}});
        }

        if (flags.erase_fs) {
            prog.erase_fs();
        }
        if (flags.erase_nvs) {
            prog.erase(PARTITIONS().start("nvs"), PARTITIONS().size("nvs"), true);
        }

        for (const auto& instruction : *script) {
            ++next;
            const std::string letter = command_letter(instruction.command);
            if (letter != "w" && letter != "o") {
                if (instruction.command == "e") {
                    continue;
                }
                throw InputError(fmt::format("Invalid script command {}", printable(letter)));
            }
            const std::string file_name = command_file_name(instruction.command);
            const std::string& target = instruction.target;
            const bool table_name = check_partition(target);
            prog.debug_line(fmt::format("Writing {} {} {}", printable(file_name),
                                        table_name ? "to partition" : "at offset",
                                        printable(target)));

            const Bytes& contents = image_of(instruction);
            if (target == "otadata") {
                ota_updated = true;
            }
            if (table_name) {
                if (target == "ota_0") {
                    choice = BootChoice::Ota0;
                    img_size = static_cast<std::uint32_t>(contents.size());
                } else if (target == "factory") {
                    if (choice == BootChoice::None) {
                        choice = BootChoice::Factory;
                    }
                    img_size = static_cast<std::uint32_t>(contents.size());
                }
            } else if (target == "ota") {
                ota_updated = true;
            }
            const WriteTarget to = write_target_of(instruction, flash_size);

            ScriptWriteOptions write_options;
            write_options.overwrite = letter == "o";
            write_options.size = to.size;
            write_options.file_name = file_name;
            write_script(prog, to.start, contents, options.config_block, write_options);

            if (covers_otadata(to.start, to.size ? *to.size : contents.size())) {
                ota_updated = true;
                prog.debug_line("OTA partition has been written.");
            }
        }
    } catch (...) {
        // The run stops before a write that an erase was left to (in the erase pass, or in the
        // write pass at or before that write): do that erase now, so the flash ends as it would
        // have with the erase done in the erase pass. Not after Ctrl-C: the user asked for
        // nothing more to be sent.
        for (const auto& [region, by] : deferred) {
            if (updater::interrupt_requested()) {
                break;
            }
            if (by + 1 >= next) {
                try {
                    prog.erase(region.start, region.size);
                } catch (const Failure&) {
                    // the original failure is the one to report
                }
            }
        }
        throw;
    }

    if (choice != BootChoice::None && !ota_updated) {
        set_ota(prog, choice == BootChoice::Ota0, img_size);
    }
}

}  // namespace updater

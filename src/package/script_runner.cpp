#include "package/script_runner.h"

#include <chrono>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "package/boot_record.h"
#include "package/protected_write.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

struct Region {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

enum class BootChoice { None, Ota0, Factory };

// Table names come first, so a package that adds `cb` or `ota` overrides the aliases.
std::optional<std::string> alias_partition(const std::string& target) {
    if (target == "cb") {
        return "config";
    }
    if (target == "ota") {
        return "otadata";
    }
    return std::nullopt;
}

bool covers_otadata(std::uint64_t start, std::uint64_t size) {
    const std::uint64_t ota_start = PARTITIONS().start("otadata");
    const std::uint64_t ota_end = ota_start + PARTITIONS().size("otadata");
    return start <= ota_start && start + size >= ota_end;
}

Region erase_region_of(const Instruction& instruction) {
    const std::string& target = instruction.target;
    if (check_partition(target)) {
        return {PARTITIONS().start(target), PARTITIONS().size(target)};
    }
    if (auto name = alias_partition(target)) {
        return {PARTITIONS().start(*name), PARTITIONS().size(*name)};
    }
    auto start = parse_hex(target);
    if (!start) {
        throw InputError(
            fmt::format("Invalid erase target {}: not a partition or a hexadecimal "
                        "offset",
                        printable(target)));
    }
    const std::string* size_text = std::get_if<std::string>(&instruction.argument);
    if (size_text == nullptr) {
        throw InputError(fmt::format("Erase instruction for offset {} has no hexadecimal size",
                                     printable(target)));
    }
    auto size = parse_hex(*size_text);
    if (!size) {
        throw InputError(
            fmt::format("Invalid erase size {} for offset {}: not a hexadecimal "
                        "number",
                        printable(*size_text), printable(target)));
    }
    return {*start, *size};
}

// An erase that a later write of the same run covers completely is left to that write: the
// stub erases what it writes, so the bytes end up the same. Only a "w" to a table partition
// (written filled to the partition's size) or an "o" to one (written as long as its image)
// counts, and only when it stays clear of the configuration block and inside the flash, where
// the protected write neither cuts nor refuses it. Returns the index of that instruction.
std::optional<std::size_t> covering_write(const Script& script, const Region& region,
                                          std::uint64_t flash_size) {
    const std::uint64_t cb_start = PARTITIONS().start("config");
    const std::uint64_t cb_end = cb_start + PARTITIONS().size("config");
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Instruction& w = script[i];
        const std::string letter = w.command.substr(0, w.command.find(':'));
        const ImageBytes* image = std::get_if<ImageBytes>(&w.argument);
        if ((letter != "w" && letter != "o") || w.command.find(':') == std::string::npos ||
            !check_partition(w.target) || w.target == "all" || image == nullptr || !*image) {
            continue;
        }
        const std::uint64_t start = PARTITIONS().start(w.target);
        const std::uint64_t end = start + (letter == "w" ? PARTITIONS().size(w.target)
                                                         : (*image)->size());
        if ((letter == "w" && (*image)->size() > end - start) || end > flash_size ||
            (start < cb_end && end > cb_start)) {
            continue;
        }
        if (start <= region.start && region.start + std::uint64_t{region.size} <= end) {
            return i;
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
    prog.set_progress_fs(options.progress_fs);
    if (!script) {
        throw InputError("Invalid or no script file in firmware package!");
    }

    // Scan pass: the last instruction naming an area decides whether it is erased.
    bool erase_fs = options.erase_fs;
    bool erase_nvs = options.erase_nvs;
    bool no_erase = false;
    for (const auto& instruction : *script) {
        const bool is_erase = instruction.command == "e";
        if (instruction.target == "fs" || instruction.target == "fs1") {
            erase_fs = is_erase;
        } else if (instruction.target == "nvs") {
            erase_nvs = is_erase;
        } else if (instruction.target == "all") {
            erase_fs = false;
            erase_nvs = false;
            no_erase = !is_erase;
        }
    }

    bool ota_updated = false;
    // Erases left to the write that covers them, with that write's index in the script.
    std::vector<std::pair<Region, std::size_t>> deferred;
    const auto erase_started = std::chrono::steady_clock::now();
    std::uint64_t total_size = 0;
    for (const auto& instruction : *script) {
        if (instruction.command != "e") {
            continue;
        }
        const std::string& target = instruction.target;
        if (no_erase) {
            prog.debug_line(fmt::format(
                "Ignoring erase instruction {} as entire flash partition is being written.",
                printable(target)));
            continue;
        }
        if (target == "fs" || target == "fs1") {
            continue;  // the file-system erase below picks its area by flash size
        }
        if (target == "all") {
            prog.erase_all(options.ui_label);
            ota_updated = true;
            continue;
        }
        const Region region = erase_region_of(instruction);
        if (covers_otadata(region.start, region.size)) {
            ota_updated = true;
        }
        if (ota_updated) {
            prog.debug_line("OTA partition has been erased.");
        }
        total_size += region.size;
        if (auto by = covering_write(*script, region, prog.int_flash_size())) {
            prog.console().println(fmt::format(
                "Skipped erasing 0x{:x}..0x{:x}: the write to {} that follows covers it",
                region.start, region.start + region.size, printable((*script)[*by].target)));
            deferred.push_back({region, *by});
            continue;
        }
        prog.erase(region.start, region.size, options.ui_label, false);
    }
    if (total_size > 0) {
        if (ResultLog* log = prog.get_resultUpdateList()) {
            log->push_back(fmt::format("Erased {} in {}", hr_size(total_size),
                                       format_timespan(seconds_since(erase_started))));
        }
    }

    if (erase_fs) {
        prog.erase_fs(std::nullopt, options.ui_label, nullptr);
    }
    if (erase_nvs) {
        prog.erase(PARTITIONS().start("nvs"), PARTITIONS().size("nvs"), options.ui_label, true);
    }

    BootChoice choice = BootChoice::None;
    std::uint32_t img_size = 0;
    std::size_t next = 0;  // index of the instruction the write pass is at
    try {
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
                                    table_name ? "to partition" : "at offset", printable(target)));

        const ImageBytes* image = std::get_if<ImageBytes>(&instruction.argument);
        if (image == nullptr || !*image) {
            throw InputError(fmt::format("Script command {} for {} carries no image",
                                         printable(instruction.command), printable(target)));
        }
        const Bytes& contents = **image;

        if (target == "otadata") {
            ota_updated = true;
        }
        std::string start_text = target;
        std::optional<std::uint32_t> size;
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
            start_text = PARTITIONS().find(target)->start;
            size = target == "all" ? prog.int_flash_size() : PARTITIONS().size(target);
        } else if (auto name = alias_partition(target)) {
            start_text = PARTITIONS().find(*name)->start;
            size = PARTITIONS().size(*name);
            if (target == "ota") {
                ota_updated = true;
            }
        }
        const auto start = parse_hex(start_text);
        if (!start) {
            throw InputError(
                fmt::format("Invalid partition or memory region {}", printable(start_text)));
        }

        ScriptWriteOptions write_options;
        write_options.overwrite = letter == "o";
        write_options.size = size;
        write_options.ui_label = options.ui_label;
        write_options.file_name = file_name;
        write_script(prog, *start, contents, options.config_block, write_options);

        if (covers_otadata(*start, size ? *size : contents.size())) {
            ota_updated = true;
            prog.debug_line("OTA partition has been written.");
        }
    }
    } catch (...) {
        // The run stops before a write that an erase was left to: do that erase now, so the
        // flash ends as it would have with the erase done in the erase pass. Not after Ctrl-C:
        // the user asked for nothing more to be written.
        for (const auto& [region, by] : deferred) {
            if (updater::interrupt_requested()) {
                break;
            }
            if (by + 1 >= next) {
                try {
                    prog.erase(region.start, region.size, options.ui_label, false);
                } catch (const Failure&) {
                    // the original failure is the one to report
                }
            }
        }
        throw;
    }

    if (choice != BootChoice::None && !ota_updated) {
        set_ota(prog, choice == BootChoice::Ota0, img_size, options.ui_label);
    }
}

}  // namespace updater

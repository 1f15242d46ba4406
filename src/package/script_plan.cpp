/*
 * Turns script instructions into steps with resolved flash regions, then derives from the whole
 * list which areas to erase and which image a boot record should select. plan_script fills the
 * layout first, because resolving a step compares its range with otadata. A step that cannot be
 * resolved keeps its error text in `invalid` instead of throwing, so planning carries on and the
 * error surfaces when the step's turn comes. The flags are computed from the finished steps, and
 * the boot selection needs both the steps and the flags.
 */
#include "package/script_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/printable.h"
#include "programmer/device_programmer.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

constexpr std::uint64_t SECTOR = ERASE_UNIT;

// Multiples of the sector stay as they are and 0 stays 0; anything else moves up to the next
// multiple. The 64-bit type keeps a region that ends near 4 GiB from wrapping round to a small
// address.
std::uint64_t round_up(std::uint64_t value) {
    return (value + SECTOR - 1) / SECTOR * SECTOR;
}

FlashRegion entry_region(const PartitionTable& table, const std::string& name) {
    return {table.start(name), table.size(name)};
}

// Table names come first, so a package that adds `cb` or `ota` overrides the aliases.
std::optional<std::string> partition_named_by(const PartitionTable& table,
                                              const std::string& target) {
    if (table.contains(target)) {
        return target;
    }
    if (target == "cb") {
        return std::string("config");
    }
    if (target == "ota") {
        return std::string("otadata");
    }
    return std::nullopt;
}

// True only when the range contains the area entirely. For an area at 0xD000 of size 0x2000, a
// range of 0x2000 bytes at 0xD000 covers it, while 0x1000 bytes there do not.
bool covers(const FlashRegion& area, std::uint64_t start, std::uint64_t size) {
    return start <= area.start && start + size >= std::uint64_t{area.start} + area.size;
}

// An erase at a bare offset: the target and its size, both hexadecimal. False when either
// does not resolve; the step then carries the error.
bool resolve_offset_erase(const Instruction& instruction, ScriptStep& step) {
    const std::string& target = step.target;
    const auto start = parse_hex(target);
    if (!start) {
        const std::string why = hex_refusal(target);
        step.invalid =
            why.starts_with("too large")
                ? fmt::format("Invalid erase target {}: the offset is {}", printable(target), why)
                : fmt::format("Invalid erase target {}: not a partition or a hexadecimal offset",
                              printable(target));
        return false;
    }
    const std::string* size_text = std::get_if<std::string>(&instruction.argument);
    // A missing argument and an image both give a null pointer here, so either one is reported as
    // an erase without a size.
    if (size_text == nullptr) {
        step.invalid = fmt::format("Erase instruction for offset {} has no hexadecimal size",
                                   printable(target));
        return false;
    }
    const auto size = parse_hex(*size_text);
    if (!size) {
        step.invalid = fmt::format("Invalid erase size {} for offset {}: {}", printable(*size_text),
                                   printable(target), hex_refusal(*size_text));
        return false;
    }
    step.region = {*start, *size};
    return true;
}

void resolve_erase(const Instruction& instruction, const ScriptPlan& plan,
                   const PartitionTable& table, ScriptStep& step) {
    const std::string& target = step.target;
    // These names and `all` are matched before the table is consulted, so a table entry with the
    // same name does not turn the step into a region erase. The region comes from the layout,
    // which chose between the two entries by flash size; `fs` and `fs1` therefore mean the same
    // area.
    if (target == "fs" || target == "fs1") {
        step.scope = EraseScope::FileSystem;
        step.partition = target;
        step.region = plan.layout.file_system;
        return;
    }
    if (target == "all") {
        step.scope = EraseScope::WholeFlash;
        step.partition = target;
        step.region = {0, plan.flash_size};
        step.covers_otadata = true;
        return;
    }
    if (auto name = partition_named_by(table, target)) {
        step.partition = name;
        step.region = entry_region(table, *name);
    } else if (!resolve_offset_erase(instruction, step)) {
        return;
    }
    step.covers_otadata = covers(plan.layout.otadata, step.region.start, step.region.size);
}

void resolve_write(const Instruction& instruction, const ScriptPlan& plan,
                   const PartitionTable& table, ScriptStep& step) {
    const std::string& target = step.target;
    const ImageBytes* image = std::get_if<ImageBytes>(&instruction.argument);
    // A shared pointer that is present but null counts as no image. Past this test each valid
    // write step has an image, which boot_selection and the script check rely on when they ask for
    // its size.
    if (image == nullptr || !*image) {
        step.invalid = fmt::format("Script command {} for {} carries no image",
                                   printable(instruction.command), printable(target));
        return;
    }
    step.image = *image;
    if (auto name = partition_named_by(table, target)) {
        step.partition = name;
        step.region = entry_region(table, *name);
        if (*name == "all") {
            step.region.size = plan.flash_size;  // the whole flash, whatever the table says
        }
    } else {
        // Reached only when the table and the aliases do not know the target, so a partition name
        // that also reads as a hexadecimal number is taken as the partition.
        const auto start = parse_hex(target);
        if (!start) {
            // The refusal stands alone on its line; the second line says why, or names what
            // would have been understood: the table's partitions (those a package added
            // included) and offsets.
            if (const std::string why = hex_refusal(target); why.starts_with("too large")) {
                step.invalid =
                    fmt::format("Invalid partition or memory region {}\nThe offset is {}",
                                printable(target), why);
                return;
            }
            step.invalid = fmt::format(
                "Invalid partition or memory region {}\nA target must be one of: {} (or a "
                "hexadecimal offset such as 0x10000)",
                printable(target), table.names(" "));
            return;
        }
        step.region = {*start, 0};
    }
    // A partition target counts with its full size, a bare offset only with the image's length, as
    // its region has size 0. An image of 0x1000 bytes sent to the offset of a 0x2000-byte otadata
    // thus does not cover it.
    const std::uint64_t extent = step.partition ? step.region.size : step.image->size();
    step.covers_otadata = covers(plan.layout.otadata, step.region.start, extent);
}

ScriptStep parse_step(const Instruction& instruction, const ScriptPlan& plan,
                      const PartitionTable& table) {
    ScriptStep step;
    step.target = instruction.target;
    const std::string letter = command_letter(instruction.command);
    // The whole command must be `e`: with a colon after it, it matches no branch and becomes an
    // unknown command. For writes only the part before the colon is compared.
    if (instruction.command == "e") {
        step.kind = StepKind::Erase;
        resolve_erase(instruction, plan, table, step);
    } else if (letter == "w" || letter == "o") {
        step.kind = letter == "w" ? StepKind::Write : StepKind::Overwrite;
        // The name is set only when a colon is present, which keeps `w:` with an empty name
        // distinct from a plain `w` that names no file.
        if (instruction.command.find(':') != std::string::npos) {
            step.file_name = command_file_name(instruction.command);
        }
        resolve_write(instruction, plan, table, step);
    } else {
        step.kind = StepKind::Unknown;
        step.invalid = fmt::format("Invalid script command {}", printable(letter));
    }
    return step;
}

// The last instruction naming an area decides, whatever its command.
ScriptFlags scan_steps(const std::vector<ScriptStep>& steps, bool erase_fs, bool erase_nvs) {
    // The caller's requests are only starting values. With erase_fs requested and a script that
    // writes `fs`, the flag ends up false, so the freshly written area is not erased.
    ScriptFlags flags{erase_fs, erase_nvs, false};
    for (const auto& step : steps) {
        const bool is_erase = step.kind == StepKind::Erase;
        if (step.target == "fs" || step.target == "fs1") {
            flags.erase_fs = is_erase;
        } else if (step.target == "nvs") {
            flags.erase_nvs = is_erase;
        } else if (step.target == "all") {
            // Either command on `all` makes the separate area erases pointless: an erase includes
            // them, and a write replaces their contents. A write also turns off the erase pass,
            // though a later `e` on `nvs` can still set its own flag again.
            flags.erase_fs = false;
            flags.erase_nvs = false;
            flags.no_erase = !is_erase;
        }
    }
    return flags;
}

// ota_0 wins over factory; the image written last to either gives the size. Only targets named
// as partitions count, and nothing may have erased or rewritten all of otadata.
std::optional<BootSelection> boot_selection(const ScriptPlan& plan) {
    std::optional<BootSelection> choice;
    for (const auto& step : plan.steps) {
        if (step.invalid) {
            continue;  // the run stops there, or skips it with every other erase
        }
        if (step.kind == StepKind::Erase) {
            // An erase of otadata rules out a boot record wherever it stands in the script, even
            // ahead of the images, but it does not count when the erase pass is turned off.
            if (!plan.flags.no_erase && step.covers_otadata) {
                return std::nullopt;
            }
            continue;
        }
        // A write that names otadata ends the selection whatever its length, since the script then
        // supplies that data itself; a write by offset has to cover the entire entry.
        if (step.partition == "otadata" || step.covers_otadata) {
            return std::nullopt;
        }
        const auto image_size = static_cast<std::uint32_t>(step.image->size());
        if (step.partition == "ota_0") {
            choice = BootSelection{true, image_size};
        } else if (step.partition == "factory") {
            // The ota_0 choice is carried over while the size is replaced. Writing 200 bytes to
            // ota_0 and then 100 to factory gives ota_0 with size 100; factory alone gives false
            // with its own size.
            choice = BootSelection{choice && choice->ota_0, image_size};
        }
    }
    return choice;
}

}  // namespace

// Widens a region to whole sectors. With an erase unit of 0x1000, 0x1000 bytes at 0x1800 become
// 0x1000..0x3000: two sectors are cleared although the size equals one, because the region
// straddles a boundary.
SectorSpan cleared_sectors(const FlashRegion& region) {
    const std::uint64_t start = region.start - region.start % SECTOR;
    const std::uint64_t end = std::max(round_up(std::uint64_t{region.start} + region.size),
                                       start + round_up(region.size));
    return {start, end};
}

ScriptPlan plan_script(const Script& script, const PartitionTable& table, std::uint32_t flash_size,
                       bool erase_fs, bool erase_nvs) {
    ScriptPlan plan;
    plan.flash_size = flash_size;
    // The file-system entry depends on the flash size: exactly 8388608 bytes selects `fs1`, any
    // other size `fs`.
    plan.layout = {entry_region(table, "config"), entry_region(table, "otadata"),
                   entry_region(table, "nvs"),
                   entry_region(table, flash_size == 8388608 ? "fs1" : "fs")};
    for (const auto& instruction : script) {
        plan.steps.push_back(parse_step(instruction, plan, table));
    }
    // The order matters: boot_selection reads no_erase from these flags to decide whether an erase
    // of otadata counts.
    plan.flags = scan_steps(plan.steps, erase_fs, erase_nvs);
    plan.boot_record = boot_selection(plan);
    return plan;
}

}  // namespace updater

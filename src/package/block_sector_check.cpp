#include "package/block_sector_check.h"

#include "config/block_journal.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

struct Extent {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

std::optional<std::string> table_name_of(const std::string& target) {
    if (check_partition(target)) {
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

std::optional<Extent> erased_extent(DeviceProgrammer& prog, const Instruction& instruction) {
    const std::string& target = instruction.target;
    if (target == "all") {
        return Extent{0, prog.flash_size()};
    }
    if (target == "fs" || target == "fs1") {
        // The file-system erase picks its area by the flash size, whichever name was used.
        const std::string area = prog.flash_size() == 8 * 1024 * 1024 ? "fs1" : "fs";
        return Extent{PARTITIONS().start(area), PARTITIONS().size(area)};
    }
    if (auto name = table_name_of(target)) {
        return Extent{PARTITIONS().start(*name), PARTITIONS().size(*name)};
    }
    const auto start = parse_hex(target);
    const std::string* size_text = std::get_if<std::string>(&instruction.argument);
    const auto size = size_text != nullptr ? parse_hex(*size_text) : std::nullopt;
    if (!start || !size) {
        return std::nullopt;
    }
    return Extent{*start, *size};
}

bool window_covers_sector() {
    const std::uint64_t start = PARTITIONS().start("config");
    const std::uint64_t end = start + PARTITIONS().size("config");
    return start <= JOURNALED_SECTOR_START &&
           end >= std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE;
}

bool write_changes_sector(DeviceProgrammer& prog, const Instruction& instruction) {
    const ImageBytes* image = std::get_if<ImageBytes>(&instruction.argument);
    if (image == nullptr || !*image) {
        return false;
    }
    const std::uint64_t length = (*image)->size();
    const bool overwrite = command_letter(instruction.command) == "o";
    if (auto name = table_name_of(instruction.target)) {
        const std::uint64_t start = PARTITIONS().start(*name);
        if (overwrite) {
            return touches_journaled_sector(start, length);
        }
        // A protected write fills its partition and keeps the window's bytes.
        const std::uint64_t size = *name == "all" ? prog.flash_size() : PARTITIONS().size(*name);
        return touches_journaled_sector(start, size) && !window_covers_sector();
    }
    const auto start = parse_hex(instruction.target);
    return start && touches_journaled_sector(*start, length);
}

}  // namespace

bool script_changes_block_sector(DeviceProgrammer& prog, const Script& script) {
    for (const auto& instruction : script) {
        const std::string letter = command_letter(instruction.command);
        if (instruction.command == "e") {
            const auto extent = erased_extent(prog, instruction);
            if (extent && touches_journaled_sector(extent->start, extent->length)) {
                return true;
            }
        } else if ((letter == "w" || letter == "o") && write_changes_sector(prog, instruction)) {
            return true;
        }
    }
    return false;
}

}  // namespace updater

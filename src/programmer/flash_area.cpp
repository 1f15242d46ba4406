/*
 * Tests whether a byte range fits the flash and words the refusal when it does not. The functions
 * keep no state: callers pass in the flash size and the run's table, so entries merged from a
 * package count in area_at.
 */
#include "programmer/flash_area.h"

#include <fmt/format.h>

#include "common/format.h"
#include "programmer/partitions.h"

namespace updater {

bool on_flash(std::uint64_t start, std::uint64_t size, std::uint64_t flash_bytes) {
    // Subtracting avoids a start + size that could wrap, and the first test keeps the difference
    // from going below zero. 0x1000 bytes at 0x3FF000 just fit 0x400000.
    return start <= flash_bytes && size <= flash_bytes - start;
}

std::string flash_size_words(std::uint64_t flash_bytes) {
    constexpr std::uint64_t MB = 1048576;
    if (flash_bytes % MB == 0) {
        return fmt::format("{} MB", flash_bytes / MB);
    }
    return fmt::format("{} bytes", flash_bytes);
}

std::string area_at(const PartitionTable& table, std::uint32_t offset) {
    for (const auto& entry : table.entries()) {
        // "all" spans the whole flash, so it must not name an area.
        if (entry.name == "all" || entry.start != offset) {
            continue;
        }
        if (entry.name == "config") {
            return "configuration block";
        }
        if (entry.name == "fs" || entry.name == "fs1") {
            return "file-system area";
        }
        return "partition " + entry.name;
    }
    return "flash";
}

std::string missing_area_message(const std::string& area, std::uint64_t start, std::uint64_t size,
                                 std::uint64_t flash_bytes) {
    // The printed end is inclusive; an empty range would otherwise end before its start.
    const std::uint64_t last = size == 0 ? start : start + size - 1;
    return fmt::format("The module's flash ({}) has no {} at 0x{:X}..0x{:X}",
                       flash_size_words(flash_bytes), area, start, last);
}

std::string content_does_not_fit_message(std::uint64_t offset, std::uint64_t flash_bytes) {
    return fmt::format("Content at offset 0x{:x} does not fit available flash size of {}", offset,
                       flash_size_text(flash_bytes));
}

}  // namespace updater

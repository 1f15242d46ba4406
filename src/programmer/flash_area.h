#pragma once
// Ranges of the module's flash: whether a range lies on the flash, and the message that names
// what a range past the end was meant to reach, so that a small module gets a clear refusal
// before anything is sent instead of a flash status from the module.
#include <cstdint>
#include <string>

#include "programmer/partitions.h"

namespace updater {

// [start, start + size) lies within the first `flash_bytes` bytes (no 32-bit overflow).
bool on_flash(std::uint64_t start, std::uint64_t size, std::uint64_t flash_bytes);

// "4 MB" for 4194304; sizes that are not whole megabytes in bytes.
std::string flash_size_words(std::uint64_t flash_bytes);

// What a range starting at `offset` is, by the partition of `table` that starts there:
// "configuration block", "file-system area", "partition nvs", or "flash" when no partition starts
// there.
std::string area_at(const PartitionTable& table, std::uint32_t offset);

// "The module's flash (2 MB) has no configuration block at 0x3FF000..0x3FFFFF"
std::string missing_area_message(const std::string& area, std::uint64_t start, std::uint64_t size,
                                 std::uint64_t flash_bytes);

// "Content at offset 0x3ff000 does not fit available flash size of 4MB"
std::string content_does_not_fit_message(std::uint64_t offset, std::uint64_t flash_bytes);

}  // namespace updater

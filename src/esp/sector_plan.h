#pragma once
// Flash is erased in 4096-byte sectors, so a write that covers only part of a sector would
// lose the rest of it. The plan says which existing bytes to read first and write back.
#include <cstdint>
#include <span>
#include <vector>

namespace esp {

struct ByteRange {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct SectorPlan {
    std::uint32_t start = 0;  // first byte written (sector aligned)
    std::uint32_t end = 0;    // one past the last byte written (sector aligned)
    // Existing flash to read and keep: the untouched head and tail of the outer sectors, or
    // the whole sector when the write lies inside one.
    std::vector<ByteRange> keep;
    bool operator==(const SectorPlan&) const = default;
};

// For a write of `length` > 0 bytes at `offset`.
SectorPlan plan_sector_write(std::uint32_t offset, std::uint32_t length);

// The bytes to write at plan.start: the kept bytes (`kept[i]` holds plan.keep[i]) with `data`
// laid over them at `offset`.
std::vector<std::uint8_t> assemble_sector_write(const SectorPlan& plan, std::uint32_t offset,
                                                std::span<const std::uint8_t> data,
                                                const std::vector<std::vector<std::uint8_t>>& kept);

}  // namespace esp

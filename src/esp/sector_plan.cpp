/*
 * Widens a flash write to whole sectors without losing the neighbouring bytes. The caller first
 * gets a plan, reads the ranges in its keep list, then hands them back in the same order, with the
 * same offset, to assemble_sector_write for the final image.
 */
#include "esp/sector_plan.h"

#include <algorithm>

#include "esp/protocol.h"

namespace esp {

SectorPlan plan_sector_write(std::uint32_t offset, std::uint32_t length) {
    constexpr std::uint64_t SECTOR = proto::SECTOR_SIZE;
    // Summed in 64 bits because offset + length may exceed 32 bits.
    const std::uint64_t data_end = static_cast<std::uint64_t>(offset) + length;
    SectorPlan plan;
    plan.start = static_cast<std::uint32_t>(offset / SECTOR * SECTOR);
    // Rounds up: offset 0x1800 with length 0x1000 ends at 0x2800, giving sectors 0x1000 to 0x3000
    // and two kept ranges of 0x800 bytes, at 0x1000 and 0x2800.
    plan.end = static_cast<std::uint32_t>((data_end + SECTOR - 1) / SECTOR * SECTOR);
    const bool head = offset > plan.start;
    const bool tail = data_end < plan.end;
    if (head && tail && plan.end - plan.start == SECTOR) {
        // Inside one sector: one read of it is cheaper than two.
        plan.keep.push_back({plan.start, static_cast<std::uint32_t>(SECTOR)});
        return plan;
    }
    if (head) {
        plan.keep.push_back({plan.start, offset - plan.start});
    }
    if (tail) {
        plan.keep.push_back({static_cast<std::uint32_t>(data_end),
                             static_cast<std::uint32_t>(plan.end - data_end)});
    }
    return plan;
}

std::vector<std::uint8_t> assemble_sector_write(
    const SectorPlan& plan, std::uint32_t offset, std::span<const std::uint8_t> data,
    const std::vector<std::vector<std::uint8_t>>& kept) {
    // 0xFF is the erased state of flash, so places that neither kept bytes nor data fill stay
    // erased.
    std::vector<std::uint8_t> out(plan.end - plan.start, 0xFF);
    for (std::size_t i = 0; i < plan.keep.size() && i < kept.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(kept[i].size(), plan.keep[i].length);
        std::copy_n(kept[i].begin(), n, out.begin() + (plan.keep[i].offset - plan.start));
    }
    // Must come last: a kept whole sector also covers the place of the new data.
    std::copy(data.begin(), data.end(), out.begin() + (offset - plan.start));
    return out;
}

}  // namespace esp

// Which bytes a partial-sector write must read first and write back.
#include <gtest/gtest.h>

#include "esp/sector_plan.h"

namespace {

using esp::ByteRange;

TEST(SectorPlan, KeepsTheUncoveredPartsOfTheOuterSectors) {
    struct Case {
        std::uint32_t offset, length;
        esp::SectorPlan plan;
    };
    // Each plan gives the region's start, its exclusive end and the ranges to keep as offset and
    // length. Writing 0x1000 bytes at 0x1100 ends at 0x2100, so the region is 0x1000 to 0x3000,
    // keeping 0x100 bytes at the front and 0xF00 from 0x2100.
    const Case cases[] = {
        {0x1000, 0x1000, {0x1000, 0x2000, {}}},                // one whole sector
        {0x10000, 0x100000, {0x10000, 0x110000, {}}},          // aligned 1 MiB
        {0x1000, 1, {0x1000, 0x2000, {{0x1001, 0xFFF}}}},      // tail only
        {0x1FFF, 1, {0x1000, 0x2000, {{0x1000, 0xFFF}}}},      // head only
        {0x1100, 0x10, {0x1000, 0x2000, {{0x1000, 0x1000}}}},  // inside one sector: read it
        {0x1100, 0x1000, {0x1000, 0x3000, {{0x1000, 0x100}, {0x2100, 0xF00}}}},
        {0x0FFF, 0x1002, {0x0000, 0x3000, {{0x0000, 0xFFF}, {0x2001, 0xFFF}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(esp::plan_sector_write(c.offset, c.length), c.plan)
            << std::hex << c.offset << "+" << c.length;
    }
}

TEST(SectorPlan, AssembleLaysTheDataOverTheKeptBytes) {
    auto plan = esp::plan_sector_write(0x1100, 0x1000);
    std::vector<std::uint8_t> head(0x100, 0xAA), tail(0xF00, 0xBB), data(0x1000, 0x11);
    // The kept pieces are passed in the order of the plan's ranges. Region indexes count from
    // 0x1000, so the data for 0x1100 fills 0x100 to 0x10FF and the tail starts at 0x1100. The
    // checks sit on both sides of each seam.
    auto region = esp::assemble_sector_write(plan, 0x1100, data, {head, tail});
    ASSERT_EQ(region.size(), 0x2000u);
    EXPECT_EQ(region[0], 0xAA);
    EXPECT_EQ(region[0xFF], 0xAA);
    EXPECT_EQ(region[0x100], 0x11);
    EXPECT_EQ(region[0x10FF], 0x11);
    EXPECT_EQ(region[0x1100], 0xBB);
    EXPECT_EQ(region[0x1FFF], 0xBB);
}

}  // namespace

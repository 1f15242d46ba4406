/*
 * Checks how plan_script turns script instructions into steps, with no programmer or flash
 * involved. Two small helpers build erase and write instructions, and the fixture gives each test
 * a fresh partition table that the test may extend before planning. The tests then read the
 * returned steps: the region, the partition name and the scope of those that resolve, and the
 * stored error text of those that do not.
 */
#include "package/script_plan.h"

#include <gtest/gtest.h>

#include <memory>

#include "programmer/partitions.h"

namespace {

using updater::EraseScope;
using updater::Instruction;
using updater::StepKind;

constexpr std::uint32_t MB4 = 4 * 1024 * 1024;
constexpr std::uint32_t MB8 = 8 * 1024 * 1024;

// An empty size leaves the argument at its default instead of storing an empty string, so an erase
// without a size differs from one with an unusable size.
Instruction erase(std::string target, std::string size = "") {
    Instruction i{"e", std::move(target), {}};
    if (!size.empty()) {
        i.argument = std::move(size);
    }
    return i;
}
// The image is length bytes of 0x11. A step without any image has to be spelled out as a braced
// Instruction, since this helper always attaches one.
Instruction write(std::string command, std::string target, std::size_t length = 0x10) {
    return {std::move(command), std::move(target),
            std::make_shared<const std::vector<std::uint8_t>>(length, 0x11)};
}

class ScriptPlanTest : public ::testing::Test {
  protected:
    updater::PartitionTable table;
};

// Each case is planned as a script of one instruction. The offset erase covers otadata because
// 0x18F000 + 0x3000 = 0x192000 lies beyond the end of otadata at 0x191000.
TEST_F(ScriptPlanTest, EachTargetResolvesOnceToItsRegion) {
    struct Case {
        const char* name;
        std::uint32_t flash;
        Instruction instruction;
        StepKind kind;
        EraseScope scope;
        std::optional<std::string> partition;
        std::uint32_t start;
        std::uint32_t size;
        std::optional<std::uint32_t> write_size;
        bool covers_otadata;
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {"erase of a name", MB4, erase("nvs"), StepKind::Erase, EraseScope::Region, "nvs", 0x9000,
         0x7000, 0x7000, false},
        {"erase of an alias", MB4, erase("ota"), StepKind::Erase, EraseScope::Region, "otadata",
         0x190000, 0x1000, 0x1000, true},
        {"erase of an offset", MB4, erase("0x18F000", "0x3000"), StepKind::Erase,
         EraseScope::Region, none, 0x18F000, 0x3000, none, true},
        {"fs on 8 MB is the fs1 area", MB8, erase("fs"), StepKind::Erase, EraseScope::FileSystem,
         "fs", 0x400000, 0x400000, 0x400000, false},
        {"fs1 on 4 MB is the fs area", MB4, erase("fs1"), StepKind::Erase, EraseScope::FileSystem,
         "fs1", 0x380000, 0x7F000, 0x7F000, false},
        {"erase of all", MB4, erase("all"), StepKind::Erase, EraseScope::WholeFlash, "all", 0, MB4,
         MB4, true},
        {"write of all takes the flash size", MB4, write("w:a", "all"), StepKind::Write,
         EraseScope::Region, "all", 0, MB4, MB4, true},
        {"write through the cb alias", MB4, write("w:a", "cb"), StepKind::Write, EraseScope::Region,
         "config", 0x3FF000, 0x1000, 0x1000, false},
        {"overwrite at an offset has no size", MB4, write("o:a", "0x190000", 0x1000),
         StepKind::Overwrite, EraseScope::Region, none, 0x190000, 0, none, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = updater::plan_script({c.instruction}, table, c.flash, false, false);
        // Fatal on purpose: steps[0] is read next and must exist.
        ASSERT_EQ(plan.steps.size(), 1u);
        const auto& step = plan.steps[0];
        // The message is evaluated only when the check fails, which is when invalid holds a value
        // to dereference.
        EXPECT_FALSE(step.invalid) << *step.invalid;
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.partition, c.partition);
        EXPECT_EQ(step.region.start, c.start);
        EXPECT_EQ(step.region.size, c.size);
        EXPECT_EQ(step.covers_otadata, c.covers_otadata);
        // Scope is compared for erases and write_size() for the other kinds, so the remaining
        // column of a row has no effect on the result.
        if (step.kind == StepKind::Erase) {
            EXPECT_EQ(step.scope, c.scope);
        } else {
            EXPECT_EQ(step.write_size(), c.write_size);
        }
    }
}

TEST_F(ScriptPlanTest, APackagesOwnNamesComeBeforeTheAliases) {
    // Without this entry cb resolves to config at 0x3FF000. Once the table has a cb of its own,
    // that entry wins, while ota still falls through to otadata.
    table.merge("cb", 0x500000, 0x2000);
    const auto plan =
        updater::plan_script({write("w:a", "cb"), write("w:b", "ota")}, table, MB8, false, false);
    EXPECT_EQ(plan.steps[0].partition, "cb");
    EXPECT_TRUE(plan.steps[0].names_table_entry());
    EXPECT_EQ(plan.steps[0].region.start, 0x500000u);
    EXPECT_EQ(plan.steps[1].partition, "otadata");
    EXPECT_FALSE(plan.steps[1].names_table_entry());
}

TEST_F(ScriptPlanTest, AStepThatDoesNotResolveKeepsItsErrorForTheRun) {
    // Planning does not throw for a bad instruction: its step carries the message in invalid, and
    // the steps after it are still planned.
    const auto plan = updater::plan_script(
        {{"x:y", "nvs", {}}, erase("0x1000", "many"), write("w:a", "nowhere"), {"w:b", "nvs", {}}},
        table, MB4, false, false);
    std::vector<std::string> errors;
    for (const auto& step : plan.steps) {
        // A step that did resolve would show up as an empty string and break the comparison below.
        errors.push_back(step.invalid.value_or(""));
    }
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "Invalid script command x",
                  "Invalid erase size many for offset 0x1000: not a hexadecimal number",
                  "Invalid partition or memory region nowhere\n"
                  "A target must be one of: secureboot bootloader partitions nvs factory otadata "
                  "ota_0 fs config fs1 all (or a hexadecimal offset such as 0x10000)",
                  "Script command w:b for nvs carries no image"}));
    // The last step naming nvs is a write: no NVS erase after the erase pass.
    EXPECT_FALSE(plan.flags.erase_nvs);
}

}  // namespace

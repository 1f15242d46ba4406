/*
 * Checks which erase and write instructions count as a change to the 4 KiB block sector at
 * 0x3FF000. The helpers build instructions by hand, so no package has to be loaded. Each row
 * merges its partition entries into a fresh table, plans its script for a 4 MiB flash and hands
 * the plan to script_changes_block_sector. The merge comes first because the plan is made from the
 * table.
 */
#include "package/block_sector_check.h"

#include <gtest/gtest.h>

#include <memory>

#include "package/script_plan.h"
#include "programmer/partitions.h"

namespace {

using updater::Instruction;
using updater::Script;

Instruction erase(std::string target, std::string size = "") {
    Instruction i{"e", std::move(target), {}};
    if (!size.empty()) {
        i.argument = std::move(size);
    }
    return i;
}

// The command takes the "w:member" form that a loaded image has. The length decides how far the
// write reaches; the bytes are filler.
Instruction write(std::string letter, std::string target, std::size_t length) {
    return {letter + ":img.bin", std::move(target),
            std::make_shared<const std::vector<std::uint8_t>>(length, 0x11)};
}

TEST(BlockSectorCheck, FindsEveryInstructionThatCanChangeTheBlocksSector) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> table;
        Script script;
        bool changes;
    };
    // A raw erase of 0x2000 bytes from 0x3FE000 reaches 0x400000 and hits the sector; 0x1000 bytes
    // stop at 0x3FF000, the end being exclusive. Protected writes spare the place the table gives
    // config, so moving config to 0x3FE000 leaves 0x3FF000 open to a write over all.
    const std::vector<Case> cases = {
        {"erase all", {}, {erase("all")}, true},
        {"erase config", {}, {erase("config")}, true},
        {"erase cb alias", {}, {erase("cb")}, true},
        {"raw erase over the block", {}, {erase("0x3FE000", "0x2000")}, true},
        {"raw erase ending at the block", {}, {erase("0x3FE000", "0x1000")}, false},
        {"erase of nvs and ota_0", {}, {erase("nvs"), erase("ota_0")}, false},
        {"fs erase of the built-in fs", {}, {erase("fs")}, false},
        {"fs erase of an fs widened over the block",
         {{"fs", {0x380000, 0x80000}}},
         {erase("fs1")},
         true},
        {"erase of a partition widened over the block",
         {{"app", {0x3F0000, 0x20000}}},
         {erase("app")},
         true},
        {"overwrite of config", {}, {write("o", "config", 0x1000)}, true},
        {"write at a bare offset into the block", {}, {write("w", "0x3FF800", 0x10)}, true},
        {"protected write across the block", {}, {write("w", "all", 0x400000)}, false},
        {"protected write over a widened fs",
         {{"fs", {0x380000, 0x80000}}},
         {write("w", "fs", 0x80000)},
         false},
        {"protected write once config moved away",
         {{"config", {0x3FE000, 0x1000}}},
         {write("w", "all", 0x400000)},
         true},
        {"unresolvable erase", {}, {erase("0xZZ", "0x1000")}, false},
    };
    for (const Case& c : cases) {
        updater::PartitionTable table;
        for (const auto& [name, entry] : c.table) {
            table.merge(name, entry.first, entry.second);
        }
        const auto plan = updater::plan_script(c.script, table, 4 * 1024 * 1024, false, false);
        EXPECT_EQ(updater::script_changes_block_sector(plan), c.changes) << c.name;
    }
}

}  // namespace

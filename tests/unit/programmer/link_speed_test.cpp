// The ladder of -s auto and the remembered speeds.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "programmer/link_speed.h"
#include "programmer/speed_memory.h"
#include "support/temp_dir.h"

namespace updater {
namespace {

using Rungs = std::vector<std::uint32_t>;

TEST(LinkSpeed, TheLadderRunsDownFromItsStartToTheFirstContactSpeed) {
    EXPECT_EQ(ladder_from(3000000),
              (Rungs{3000000, 2000000, 1500000, 921600, 460800, 230400, 115200}));
    EXPECT_EQ(ladder_from(921600), (Rungs{921600, 460800, 230400, 115200}));
    // A remembered speed between rungs starts with itself.
    EXPECT_EQ(ladder_from(1000000), (Rungs{1000000, 921600, 460800, 230400, 115200}));
    // Starting on the lowest rung gives a ladder of one entry: it is neither empty nor lists
    // 115200 twice.
    EXPECT_EQ(ladder_from(115200), (Rungs{115200}));
}

TEST(LinkSpeed, AnAdapterKnownNotToReachTheTopStartsLower) {
    EXPECT_EQ(ladder_top_for(0x1A86, 0x7523), 2000000u);  // CH340
    EXPECT_EQ(ladder_top_for(0x1A86, 0x55D3), 3000000u);  // CH343
    EXPECT_EQ(ladder_top_for(0x10C4, 0xEA60), 3000000u);  // CP210x: the probe tells them apart
    EXPECT_EQ(ladder_top_for(0x0403, 0x6001), 3000000u);  // FT232R
    // Without USB ids nothing is known against the adapter, so the ladder keeps its full height of
    // 3000000.
    EXPECT_EQ(ladder_top_for(std::nullopt, std::nullopt), 3000000u);
}

TEST(SpeedMemory, RemembersPerKeyKeepsTheOthersAndForgetsADamagedFile) {
    testing_support::TempDir dir("speed-memory");
    const SpeedMemory memory(dir.path() / "updater");
    EXPECT_EQ(memory.recall("10C4:EA60:0001"), std::nullopt);
    memory.remember("10C4:EA60:0001", 2000000);
    memory.remember("usb:1-1.2", 921600);
    // The second speed for a key replaces its 2000000, and rewriting that entry must leave
    // usb:1-1.2 as it was.
    memory.remember("10C4:EA60:0001", 1500000);
    EXPECT_EQ(memory.recall("10C4:EA60:0001"), 1500000u);
    EXPECT_EQ(memory.recall("usb:1-1.2"), 921600u);
    // The temporary stream closes at the end of the statement, so the broken JSON is on disk
    // before recall reads it. The text stops inside a number: the result must be no speed, not 20
    // and not an exception.
    std::ofstream(memory.file()) << "{\"10C4:EA60:0001\": 20";
    EXPECT_EQ(memory.recall("10C4:EA60:0001"), std::nullopt);
    // This is well-formed JSON, but a text and a negative number are not speeds, so each entry
    // counts as absent.
    std::ofstream(memory.file()) << "{\"a\": \"fast\", \"b\": -1}";
    EXPECT_EQ(memory.recall("a"), std::nullopt);
    EXPECT_EQ(memory.recall("b"), std::nullopt);
    // An unusable entry does not block its key: a new speed takes its place.
    memory.remember("a", 460800);
    EXPECT_EQ(memory.recall("a"), 460800u);
}

// Eight threads share one file, each with its own key. Reading the file, adding a key and writing
// it back without exclusion would let one thread overwrite another's new key.
TEST(SpeedMemory, ModulesRememberingAtOnceLoseNoneOfTheirSpeeds) {
    testing_support::TempDir dir("speed-memory");
    const SpeedMemory memory(dir.path() / "updater");
    std::vector<std::thread> modules;
    for (std::uint32_t i = 0; i < 8; ++i) {
        modules.emplace_back([&memory, i] {
            for (std::uint32_t round = 0; round < 10; ++round) {
                // Speeds run from 115200 for port0 to 921600 for port7, so a value stored under
                // the wrong key shows up.
                memory.remember("port" + std::to_string(i), 115200 * (i + 1));
            }
        });
    }
    for (std::thread& t : modules) {
        t.join();
    }
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(memory.recall("port" + std::to_string(i)), 115200 * (i + 1)) << i;
    }
}

}  // namespace
}  // namespace updater

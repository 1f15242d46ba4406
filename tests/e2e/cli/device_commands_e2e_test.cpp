// chip_id, wmac, write, erase_fs and erase_all of the built updater against esp32sim on a
// pseudo-terminal, started in its ROM loader. Each test starts its own module and ends it on
// every path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e/module_sim.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

using e2e::all_bytes;
using e2e::MiB;

// Each test's module, filled with 0x00 so that erased areas show.
class Simulator : public e2e::ModuleSim {
  public:
    Simulator(const std::string& flash_size, std::size_t, std::vector<std::string> extra = {})
        : ModuleSim(flash_size, std::move(extra)) {}
};

TEST(DeviceCommandsOnModule, ChipIdAndWmacPrintTheirResult) {
    Simulator sim("4MB", 4 * MiB, {"--mac", "24:0A:C4:12:34:0A"});
    // Without a port name no updater run can reach the module, so the test stops here instead of
    // failing on each later line.
    ASSERT_FALSE(sim.port().empty());
    auto chip = sim.updater({"chip_id"});
    EXPECT_EQ(chip.status, 0) << chip.err;
    EXPECT_THAT(chip.out, StartsWith("Running in FTDI mode\nESP32-D0WD-V3 (revision v3.0)\n"));

    // The first run left the module running; a fresh one answers the next.
    Simulator sim2("4MB", 4 * MiB, {"--mac", "24:0A:C4:12:34:0A"});
    // Under -q the "Running in FTDI mode" line is dropped, so the result itself opens the output.
    // The address ends in 0A to show that leading zeros and upper case survive the removal of the
    // colons.
    auto mac = sim2.updater({"-q", "wmac"});
    EXPECT_EQ(mac.status, 0) << mac.err;
    EXPECT_THAT(mac.out, StartsWith("WMAC=240AC412340A\n"));
}

// Both runs use one module with no reset to the loader between them: -x has to leave it in the
// state that -c then picks up, so the order of the two runs matters.
TEST(DeviceCommandsOnModule, NoexitThenContinuationReusesTheRunningStub) {
    Simulator sim("4MB", 4 * MiB);
    auto first = sim.updater({"-x", "wmac"});
    EXPECT_EQ(first.status, 0) << first.err;
    auto second = sim.updater({"-c", "-d", "chip_id"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("ESP32-D0WD-V3 (revision v3.0)\n"));
    EXPECT_THAT(second.err, StartsWith("Connecting to ESP32 with baudrate: 921600\n"));
}

TEST(DeviceCommandsOnModule, WriteStoresTheDecodedBytesAndRejectsBadBase64) {
    Simulator bad("4MB", 4 * MiB);
    // Base64 comes in groups of four: "aGVs" is whole, "bG8" has three characters and needs one
    // "=". The mode line is still printed before the refusal, and the five bytes a write would
    // have changed keep their 0x00 fill.
    auto rejected = bad.updater({"write", "-a", "4096", "--contents", "aGVsbG8"});
    EXPECT_EQ(rejected.status, 2);
    EXPECT_EQ(rejected.err,
              "--contents: Invalid base64 text: the last group lacks its \"=\" fill (the text is "
              "cut short)\n");
    EXPECT_EQ(rejected.out, "Running in FTDI mode\n");
    EXPECT_TRUE(all_bytes(bad.flash(), 0x1000, 0x1005, 0x00));

    Simulator good("4MB", 4 * MiB);
    auto written = good.updater({"write", "-a", "4096", "--contents", "aGVsbG8="});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_THAT(written.out, StartsWith("Running in FTDI mode\nBoard programmed successfully\n"));
    // One copy serves both checks, and the two iterators below must come from the same container.
    // The end of a range is exclusive: 0x1000 to 0x1005 is the five bytes of "hello".
    auto flash = good.flash();
    EXPECT_EQ(std::string(flash.begin() + 0x1000, flash.begin() + 0x1005), "hello");
    EXPECT_TRUE(all_bytes(flash, 0x1005, 0x2000, 0x00));  // the rest of the sector is kept
}

TEST(DeviceCommandsOnModule, EraseFsErasesTheAreaOfTheFlashSize) {
    struct Case {
        const char* size_text;
        std::size_t bytes, erased_from, erased_to;
    };
    // The area does not grow with the chip: 4MB and 16MB share 0x380000 to 0x3FF000, while 8MB
    // uses its whole upper half. For 8MB the sector before the area is 0x3FF000, so the last two
    // checks look at the same bytes there.
    for (const Case& c :
         {Case{"4MB", 4 * MiB, 0x380000, 0x3FF000}, Case{"8MB", 8 * MiB, 0x400000, 0x800000},
          Case{"16MB", 16 * MiB, 0x380000, 0x3FF000}}) {
        Simulator sim(c.size_text, c.bytes);
        auto outcome = sim.updater({"-q", "erase_fs"});
        EXPECT_EQ(outcome.status, 0) << c.size_text << outcome.err;
        EXPECT_EQ(outcome.out.find("Flash file system erasure successful"), std::string::npos);
        EXPECT_THAT(outcome.err, HasSubstr("\b"));  // progress also under -q
        auto flash = sim.flash();
        EXPECT_TRUE(all_bytes(flash, c.erased_from, c.erased_to, 0xFF)) << c.size_text;
        EXPECT_TRUE(all_bytes(flash, c.erased_from - 0x1000, c.erased_from, 0x00)) << c.size_text;
        EXPECT_TRUE(all_bytes(flash, 0x3FF000, 0x400000, 0x00)) << "config kept, " << c.size_text;
    }
}

TEST(DeviceCommandsOnModule, EraseAllErasesEverything) {
    Simulator sim("4MB", 4 * MiB);
    auto outcome = sim.updater({"erase_all"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The expected text stops before the elapsed time, which differs from run to run.
    EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\nErasing the board can take up to 40 "
                                        "seconds.\nBoard erased successfully in "));
    // Unlike erase_fs, this also clears the sector at 0x3FF000.
    EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0xFF));
}

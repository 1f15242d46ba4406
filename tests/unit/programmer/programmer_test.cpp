/*
 * Drives the device programmer against a fake flasher and checks both the commands that reach the
 * flasher and what the caller sees. A test builds a ProgrammerFixture, may queue error texts in
 * fake.failures under a command name, and calls one method through f.programmer. It then compares
 * the fake's recorded calls and flash bytes, the text in the out and err streams, or the message
 * of the exception. Each fixture is local to its test or loop pass, so recorded calls and a
 * remembered flash size never carry over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "support/programmer_fixture.h"

using ::testing::ElementsAre;
using testing_support::ProgrammerFixture;

TEST(Erase, CutsIntoChunksOfAtMostMaxSectionSize) {
    struct Case {
        std::uint32_t offset, size;
        std::vector<std::string> calls;
    };
    // A chunk is at most 0x380000 bytes, so 0x800000 bytes give two full chunks and a rest of
    // 0x100000. The start is rounded down and the end up to 0x1000 sectors: 0x2000 plus 0x1800
    // ends at 0x3800, which becomes 0x4000, so 0x2000 bytes are erased. A size of zero sends no
    // command at all.
    std::vector<Case> cases = {
        {0,
         0x800000,
         {"erase_region 0x0 0x380000", "erase_region 0x380000 0x380000",
          "erase_region 0x700000 0x100000"}},
        {0, 0x400000, {"erase_region 0x0 0x380000", "erase_region 0x380000 0x80000"}},
        // Every sector the asked range touches: 0x1800..0x2800 spans two.
        {0x1800, 0x1000, {"erase_region 0x1000 0x2000"}},
        {0x7FF800, 0x800, {"erase_region 0x7ff000 0x1000"}},
        {0x2000, 0x1800, {"erase_region 0x2000 0x2000"}},
        {0x2000, 0, {}},
    };
    for (const auto& c : cases) {
        ProgrammerFixture f(8 * 1024 * 1024, 8u << 20);
        f.programmer->erase(c.offset, c.size);
        EXPECT_EQ(f.fake.calls_starting("erase_region"), c.calls) << c.offset << " " << c.size;
    }
    ProgrammerFixture f;
    f.programmer->erase(0x1800, 0x1000);
    // The progress line names the range as asked, 4 KiB at 0x1800, and not the 8 KiB of whole
    // sectors that are really erased.
    EXPECT_EQ(f.out.str(), "Erasing 4 KiB at address 0x00001800\n");
}

TEST(Erase, ARangeReachingPastTheFlashIsRefusedBeforeAnythingIsErased) {
    struct Case {
        std::uint32_t offset, size;
        const char* message;
    };
    // The message shows the end after rounding up to a sector, in more than 32 bits: 0 plus
    // 0xFFFFFFFF rounds up to 0x100000000, which is 0xFFC00000 past 0x400000. A 32-bit sum of
    // 0x1000 and 0xFFFFF000 would be 0 and would look like a range that fits.
    const Case cases[] = {
        {0x3FF000, 0x2000,
         "Cannot erase 0x003FF000..0x00401000: the range goes past the end of the 4MB flash "
         "(0x400000 bytes) by 0x1000 bytes; nothing was erased."},
        // Sizes whose 32-bit sum wraps, and chunk counts that would wrap to zero.
        {0x0, 0xFFFFFFFF,
         "Cannot erase 0x00000000..0x100000000: the range goes past the end of the 4MB flash "
         "(0x400000 bytes) by 0xFFC00000 bytes; nothing was erased."},
        {0x1000, 0xFFFFF000,
         "Cannot erase 0x00001000..0x100000000: the range goes past the end of the 4MB flash "
         "(0x400000 bytes) by 0xFFC00000 bytes; nothing was erased."},
    };
    for (const Case& c : cases) {
        ProgrammerFixture f;
        try {
            f.programmer->erase(c.offset, c.size);
            ADD_FAILURE() << "no failure for " << c.offset << " " << c.size;
        } catch (const updater::Failure& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The range has to be checked as a whole before the first chunk goes out, or the part that
        // fits would already be erased when the error is raised.
        EXPECT_TRUE(f.fake.calls_starting("erase_region").empty());
    }
}

TEST(Erase, ThreeFailuresOfAChunkRaiseTheFirstAndStopBeforeTheNextChunk) {
    ProgrammerFixture f(8 * 1024 * 1024, 8u << 20);
    // Each failed attempt uses up one queued text. Three texts exhaust the attempts of the first
    // chunk, and the error raised is the first one, not the last.
    f.fake.failures["erase_region"] = {"first", "second", "third"};
    try {
        f.programmer->erase(0, 0x800000);
        FAIL() << "no failure";
    } catch (const esp::FlasherError& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // The queue is empty by now, so a second chunk would have succeeded and been recorded. An
    // empty list therefore shows that erasing stopped at the chunk that failed.
    EXPECT_TRUE(f.fake.calls_starting("erase_region").empty());
}

TEST(Write, RetriesAndReportsEachFailureOnTheDebugChannel) {
    ProgrammerFixture f;
    f.fake.failures["write"] = {"timeout"};
    std::vector<std::uint8_t> data(100, 0x11);
    f.programmer->write(0x10000, data);
    // One queued failure gives one debug line, and the next attempt succeeds, which the flash byte
    // checked below confirms.
    EXPECT_EQ(f.err.str(), "Exception in write: timeout\n");
    EXPECT_EQ(f.fake.flash[0x10000], 0x11);

    ProgrammerFixture g;
    g.fake.failures["write"] = {"one", "two", "three"};
    try {
        g.programmer->write(0x10000, data);
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(), "one");
    }
}

TEST(Write, DoesNotFitFailsAtOnceWithTheSizeText) {
    ProgrammerFixture f;
    std::vector<std::uint8_t> data(0x1000, 0);
    try {
        f.programmer->write(0x400000, data);
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(),
                     "Content at offset 0x400000 does not fit available flash size of 4MB");
    }
    // A single recorded write shows that this failure is not retried, unlike the timeouts in the
    // test above.
    EXPECT_EQ(f.fake.calls_starting("write").size(), 1u);
}

TEST(LinkSpeed, ReadsSwitchToTheReadSpeedAndBack) {
    ProgrammerFixture f;
    f.programmer->read(0x3FF000, 16);
    // The link goes down to 230400 for the read and returns to 921600 afterwards, so later
    // commands run at the full speed again.
    EXPECT_EQ(f.fake.baud_changes, (std::vector<std::uint32_t>{230400, 921600}));

    // A link that already runs at 115200, below the read speed, is left alone: reading must not
    // raise it.
    ProgrammerFixture slow(4 * 1024 * 1024, 4u << 20, true, 115200);
    slow.programmer->read(0x3FF000, 16);
    EXPECT_TRUE(slow.fake.baud_changes.empty());
}

TEST(LinkSpeed, TheBytesAPartlyWrittenSectorKeepsAreReadAtTheReadSpeed) {
    ProgrammerFixture f;
    std::fill(f.fake.flash.begin() + 0x2000, f.fake.flash.begin() + 0x4000, 0x5A);
    const std::vector<std::uint8_t> data(0x1000, 0x11);  // 0x2800..0x37FF: two partial sectors
    f.programmer->write(0x2800, data);
    // The data covers 0x2800..0x37FF, so the first 0x800 bytes of sector 0x2000 and the last 0x800
    // of sector 0x3000 must survive. Both are read first and merged with the data, then one write
    // of 8192 bytes covers the two sectors.
    EXPECT_EQ(f.fake.calls,
              (std::vector<std::string>{"detect_flash_size", "change_baud 230400",
                                        "read 0x2000 2048 0x00002000", "change_baud 921600",
                                        "change_baud 230400", "read 0x3800 2048 0x00003800",
                                        "change_baud 921600", "write 0x2000 8192"}));
    EXPECT_EQ(
        std::vector<std::uint8_t>(f.fake.flash.begin() + 0x2000, f.fake.flash.begin() + 0x4000),
        [] {
            std::vector<std::uint8_t> expected(0x2000, 0x5A);
            std::fill(expected.begin() + 0x800, expected.begin() + 0x1800, 0x11);
            return expected;
        }());

    // Whole sectors need nothing kept, and contents that do not fit read nothing either.
    ProgrammerFixture whole;
    whole.programmer->write(0x2000, data);
    EXPECT_TRUE(whole.fake.calls_starting("read").empty());
    // 0x3FF800 starts inside a sector and would need a read of the bytes before it, but the end at
    // 0x400800 is past the flash. The size check has to come before that read.
    EXPECT_THROW(whole.programmer->write(0x3FF800, data), updater::Failure);
    EXPECT_TRUE(whole.fake.calls_starting("read").empty());
}

TEST(FlashArea, ASmallFlashNamesTheAreaItLacksBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<void(updater::DeviceProgrammer&)> run;
        std::string message;
    };
    // The ranges in these messages include their last byte: 0x2000 bytes from 0x1FF000 end at
    // 0x200FFF.
    const std::vector<Case> cases = {
        {"the configuration block", [](auto& p) { p.read(0x3FF000, 0x1000); },
         "The module's flash (2 MB) has no configuration block at 0x3FF000..0x3FFFFF"},
        {"the file-system area", [](auto& p) { p.erase_fs(); },
         "The module's flash (2 MB) has no file-system area at 0x380000..0x3FEFFF"},
        {"a range no partition starts", [](auto& p) { p.read(0x1FF000, 0x2000); },
         "The module's flash (2 MB) has no flash at 0x1FF000..0x200FFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f(2 * 1024 * 1024, 2u << 20);
        try {
            c.run(*f.programmer);
            FAIL() << "no failure";
        } catch (const updater::Failure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(f.fake.calls, (std::vector<std::string>{"detect_flash_size"}));
    }
    // The same reads on a 4 MB module go through.
    ProgrammerFixture f;
    EXPECT_EQ(f.programmer->read(0x3FF000, 0x1000).size(), 0x1000u);
}

TEST(FlashSize, DetectedOnceAndRemembered) {
    ProgrammerFixture f(16 * 1024 * 1024, 16u << 20);
    EXPECT_EQ(f.programmer->flash_size(), 16777216u);
    EXPECT_EQ(f.programmer->flash_size(), 16777216u);
    EXPECT_EQ(f.fake.calls_starting("detect").size(), 1u);

    // A size that is no whole number of megabytes is the size the module has.
    ProgrammerFixture small(4 * 1024 * 1024, 512u << 10);
    EXPECT_EQ(small.programmer->flash_size(), 524288u);
    try {
        small.programmer->erase(0x7F000, 0x2000);
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot erase 0x0007F000..0x00081000: the range goes past the end of the "
                     "512KB flash (0x80000 bytes) by 0x1000 bytes; nothing was erased.");
    }
    EXPECT_TRUE(small.fake.calls_starting("erase_region").empty());
}

TEST(EraseFs, PicksTheAreaByFlashSize) {
    // On 8 MB the area is 0x400000..0x7FFFFF, erased in eight steps of 0x80000, the last one at
    // 0x780000.
    ProgrammerFixture eight(8 * 1024 * 1024, 8u << 20);
    eight.programmer->erase_fs();
    auto calls = eight.fake.calls_starting("erase_region");
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls.front(), "erase_region 0x400000 0x80000");
    EXPECT_EQ(calls.back(), "erase_region 0x780000 0x80000");

    // With 4 MB and 16 MB the area is 0x7F000 bytes from 0x380000. It ends just below 0x3FF000, so
    // the configuration block there is kept.
    for (std::uint32_t bytes : {4u << 20, 16u << 20}) {
        ProgrammerFixture f(bytes, bytes);
        f.programmer->erase_fs();
        EXPECT_THAT(f.fake.calls_starting("erase_region"),
                    ElementsAre("erase_region 0x380000 0x7f000"));
    }
}

TEST(ChipId, AskedTwiceAtMost) {
    ProgrammerFixture f;
    f.fake.failures["chip"] = {"lost"};
    EXPECT_EQ(f.programmer->get_chip_id(), "ESP32-D0WD-V3 (revision v3.0)");
    // Two queued failures use up both attempts, and the first text is the one raised.
    f.fake.failures["chip"] = {"first", "second"};
    try {
        f.programmer->get_chip_id();
        FAIL();
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

TEST(PortName, ComPortsAreLowerCased) {
    // Only COM followed by a number is lower-cased; other names come back unchanged.
    EXPECT_EQ(updater::normalise_port_name("COM12"), "com12");
    EXPECT_EQ(updater::normalise_port_name("COMX"), "COMX");
    EXPECT_EQ(updater::normalise_port_name("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

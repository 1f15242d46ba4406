/*
 * Checks how writes aimed at a partition leave the configuration block's bytes in place. Two
 * functions are tested as pure calculations: plan_protected_write, which lays a write out as
 * image, block and fill segments, and split_around_block_sector, which cuts a write at the block's
 * sector edges. The other tests call write_script on a fake module and compare the recorded calls,
 * the error text and the flash bytes afterwards. The window to protect comes from the "config"
 * partition entry, so a test that moves it must merge the new entry before it writes. The random
 * test compares the flash with a small model of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "config/block_journal.h"
#include "package/protected_write.h"
#include "programmer/partitions.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"

using testing_support::ProgrammerFixture;
using updater::ConfigWindow;
using updater::plan_protected_write;
using updater::PlannedWrite;
using updater::ScriptWriteOptions;
using updater::WriteSegment;

namespace {

// Both flash sizes matter here: the built-in window is the last sector of a 4 MB flash, while on 8
// MB more flash follows it and a write can run past.
constexpr std::uint32_t MB4 = 4 * 1024 * 1024;
constexpr std::uint32_t MB8 = 8 * 1024 * 1024;
// Start, then size: 0x3FF000 + 0x1000 = 0x400000, so the window ends exactly at 4 MB.
constexpr ConfigWindow BUILT_IN{0x3FF000, 0x1000};

// The first number is an offset into the image, not a flash address. A write at 0 that resumes
// after the block therefore takes content from 0x400000, because the image bytes under the block
// are passed over rather than shifted.
WriteSegment content(std::size_t from, std::size_t length) {
    return {WriteSegment::Source::Content, from, length};
}
// Block segments start at the block's first byte in every case below. A length smaller than the
// window means that the write stops inside the block.
WriteSegment block(std::size_t length) {
    return {WriteSegment::Source::Block, 0, length};
}
// Fill bytes have no source to index, so the offset stays 0 and just the length counts.
WriteSegment fill(std::size_t length) {
    return {WriteSegment::Source::Fill, 0, length};
}

// A recognisable configuration block.
std::vector<std::uint8_t> block_pattern(std::size_t size, std::uint8_t seed = 0) {
    // The values run from 0 to 250, so no byte equals 0xFF and erased flash cannot pass for block
    // data. As 251 is prime, the step of 7 visits every value before repeating: index 35 gives 245
    // and index 36 gives 252 % 251 = 1. Seeds that differ by less than 251 give blocks that differ
    // at every byte.
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    }
    return b;
}

// Changes the fake's memory directly, so nothing shows up in the recorded calls. The caller must
// make sure that the bytes fit behind the address, as no bound is checked.
void put(std::vector<std::uint8_t>& flash, std::uint32_t at, const std::vector<std::uint8_t>& b) {
    std::copy(b.begin(), b.end(), flash.begin() + at);
}

// Returns a copy, so a slice taken before a write still holds the old bytes afterwards. The range
// must lie inside the flash.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& flash, std::uint32_t at,
                                std::uint32_t size) {
    return {flash.begin() + at, flash.begin() + at + size};
}

}  // namespace

TEST(ProtectedWritePlan, EveryCase) {
    // An empty size stands for a write to a bare offset. The last three fields have defaults so
    // that a row names them just where it departs from the usual: no block needed, no failure, the
    // built-in window.
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::size_t length;
        bool overwrite;
        std::optional<std::uint32_t> size;
        std::uint32_t flash;
        std::vector<std::string> diagnostics;
        std::optional<PlannedWrite> write;
        bool needs_block = false;
        bool fails = false;
        ConfigWindow window = BUILT_IN;
    };
    // Three rows traced. 5000 bytes for a 0x1000 partition lose 5000 - 4096 = 904, and what
    // remains ends at 0x400000, wholly in the block, so no write is left. 0x1800 bytes at 0x3FE000
    // end at 0x3FF800, inside the block: 0x1000 bytes of content reach 0x3FF000 and the full block
    // follows. A 0x1000 image for all of 8 MB is filled up to 0x3FF000, then carries the block,
    // then is filled from 0x400000 to 0x800000.
    const std::vector<Case> cases = {
        {"an overwrite of config is written as it comes",
         0x3FF000,
         0x1000,
         true,
         0x1000,
         MB4,
         {},
         PlannedWrite{0x3FF000, {content(0, 0x1000)}, true}},
        {"a bare offset is never cut, filled or protected",
         0x3FE000,
         0x3000,
         false,
         std::nullopt,
         MB4,
         {},
         PlannedWrite{0x3FE000, {content(0, 0x3000)}, true}},
        {"config: cut to the partition, then wholly inside the block",
         0x3FF000,
         5000,
         false,
         0x1000,
         MB4,
         {"Truncating this instruction by 904 bytes as it finishes outside specified partition "
          "size!",
          "Offset[0x3FF000] until finish_addr[0x400000] would only write within the CB! "
          "Skipping..."},
         std::nullopt},
        {"fs ends where the block begins: filled to the partition size",
         0x380000,
         0x1000,
         false,
         0x7F000,
         MB4,
         {"Offset[0x380000] + Content[4 KiB] finish at: 0x381000"},
         PlannedWrite{0x380000, {content(0, 0x1000), fill(0x7E000)}, true}},
        {"fs1 starts at the window end",
         0x400000,
         0x2000,
         false,
         0x400000,
         MB8,
         {"Offset[0x400000] + Content[8 KiB] finish at: 0x402000"},
         PlannedWrite{0x400000, {content(0, 0x2000), fill(0x3FE000)}, true}},
        {"fs1 on a 4 MB module: cut to nothing, then ignored",
         0x400000,
         0x1800,
         false,
         0x400000,
         MB4,
         {"Truncating this instruction by 6 KiB as it finishes outside available flash memory!",
          "Ignoring this instruction as it starts outside available flash memory!"},
         std::nullopt},
        {"an image for all on 8 MB runs across the block",
         0,
         0x500000,
         false,
         MB8,
         MB8,
         {"Offset[0x0] + Content[5 MiB] would overwrite CB! It ends at: 0x500000"},
         PlannedWrite{0, {content(0, 0x3FF000), block(0x1000), content(0x400000, 0x100000)}},
         true},
        {"a 4 MB image for all on 4 MB ends at the window end",
         0,
         MB4,
         false,
         MB4,
         MB4,
         {"Offset[0x0] + Content[4 MiB] would overwrite CB! It ends at: 0x400000"},
         PlannedWrite{0, {content(0, 0x3FF000), block(0x1000)}},
         true},
        {"ends inside the block: the write still ends at the window end",
         0x3FE000,
         0x1800,
         false,
         0x2000,
         MB4,
         {"Offset[0x3FE000] + Content[6 KiB] would overwrite CB! It ends at: 0x3FF800"},
         PlannedWrite{0x3FE000, {content(0, 0x1000), block(0x1000)}},
         true},
        {"starts inside the block and runs past it",
         0x3FF800,
         0x1000,
         false,
         0x2000,
         MB8,
         {"Offset[0x3FF800] + Content[4 KiB] would overwrite CB! It ends at: 0x400800"},
         PlannedWrite{0x3FF000, {block(0x1000), content(0x800, 0x800)}},
         true},
        {"starts at the window start and runs past it",
         0x3FF000,
         0x1800,
         false,
         0x2000,
         MB8,
         {"Offset[0x3FF000] + Content[6 KiB] would overwrite CB! It ends at: 0x400800"},
         std::nullopt,
         true,
         true},
        {"a short image for all on 4 MB: the fill keeps the block",
         0,
         0x1000,
         false,
         MB4,
         MB4,
         {"Offset[0x0] + Content[4 KiB] finish at: 0x1000"},
         PlannedWrite{0, {content(0, 0x1000), fill(0x3FE000), block(0x1000)}, true},
         true},
        {"a short image for all on 8 MB: the fill runs across the block",
         0,
         0x1000,
         false,
         MB8,
         MB8,
         {"Offset[0x0] + Content[4 KiB] finish at: 0x1000"},
         PlannedWrite{0, {content(0, 0x1000), fill(0x3FE000), block(0x1000), fill(0x400000)}, true},
         true},
        {"a fill that ends inside the block",
         0x3F0000,
         0x100,
         false,
         0xF800,
         MB4,
         {"Offset[0x3F0000] + Content[256 bytes] finish at: 0x3F0100"},
         PlannedWrite{0x3F0000, {content(0, 0x100), fill(0xEF00), block(0x800)}, true},
         true},
        {"cut to the partition, then to the flash",
         0x7F8000,
         0x18000,
         false,
         0x10000,
         MB8,
         {"Truncating this instruction by 32 KiB as it finishes outside specified partition "
          "size!",
          "Truncating this instruction by 32 KiB as it finishes outside available flash memory!",
          "Offset[0x7F8000] + Content[32 KiB] finish at: 0x800000"},
         PlannedWrite{0x7F8000, {content(0, 0x8000)}, true}},
        {"a partition past the flash end is filled only to the flash end",
         0x7F8000,
         0x1000,
         false,
         0x10000,
         MB8,
         {"Offset[0x7F8000] + Content[4 KiB] finish at: 0x7F9000"},
         PlannedWrite{0x7F8000, {content(0, 0x1000), fill(0x7000)}, true}},
        {"the window follows a moved config entry",
         0x200000,
         0x3000,
         false,
         0x3000,
         MB4,
         {"Offset[0x200000] + Content[12 KiB] would overwrite CB! It ends at: 0x203000"},
         PlannedWrite{0x200000, {content(0, 0x1000), block(0x1000), content(0x2000, 0x1000)}},
         true,
         false,
         ConfigWindow{0x201000, 0x1000}},
    };
    // The checks in this loop don't stop the test, so one wrong row does not hide the results of
    // the rows after it; the trace adds the row's name to each failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan needs the image's length but not its bytes, which is why this test gets by
        // without a programmer or a fake flash.
        const auto plan =
            plan_protected_write(c.offset, c.length, c.overwrite, c.size, c.flash, c.window);
        EXPECT_EQ(plan.diagnostics, c.diagnostics);
        EXPECT_EQ(plan.write, c.write);
        // This tells the caller that block bytes must be supplied before the write can be put
        // together. It is set on the refused row too, so it does not imply that there is a write.
        EXPECT_EQ(plan.needs_block, c.needs_block);
        // Compares just whether there is a failure. Its wording is checked where write_script
        // throws it.
        EXPECT_EQ(plan.failure.has_value(), c.fails);
    }
}

// Without a given block, write_script has to fetch the module's own before it can write across it.
// The image covers 0 to 0x500000 and so passes over the whole window.
TEST(ProtectedWrite, ReadsTheBlockWhenNoneIsGivenAndKeepsIt) {
    ProgrammerFixture f(MB8, MB8);
    const auto module_block = block_pattern(0x1000);
    // Must precede the write, since the read during the run has to find this block and not erased
    // flash.
    put(f.fake.flash, 0x3FF000, module_block);
    const std::vector<std::uint8_t> image(0x500000, 0x11);

    updater::write_script(*f.programmer, 0, image, std::nullopt,
                          ScriptWriteOptions{false, MB8, "all.bin"});

    // Split around the block's sector, which already holds the block: never erased.
    EXPECT_EQ(f.fake.calls,
              (std::vector<std::string>{"detect_flash_size", "change_baud 230400",
                                        "read 0x3ff000 4096 config", "change_baud 921600",
                                        "write 0x0 4190208", "write 0x400000 1048576"}));
    // The four single bytes after this check sit at the edges: the last one before the block, the
    // first one after it, the last of the image, and the first behind the image. That last one is
    // still erased, because an image that runs across the block is not filled up to the
    // partition's 8 MB.
    EXPECT_EQ(slice(f.fake.flash, 0x3FF000, 0x1000), module_block);
    EXPECT_EQ(f.fake.flash[0x3FEFFF], 0x11);
    EXPECT_EQ(f.fake.flash[0x400000], 0x11);
    EXPECT_EQ(f.fake.flash[0x4FFFFF], 0x11);
    EXPECT_EQ(f.fake.flash[0x500000], 0xFF);
    EXPECT_EQ(f.err.str(),
              "Offset[0x0] + Content[5 MiB] would overwrite CB! It ends at: 0x500000\n"
              "I need to read the config block because I didn't receive it as a parameter\n"
              "The configuration block's sector 0x3FF000..0x400000 already holds its bytes; "
              "not rewritten\n");
}

// The image ends at 0x3FE000 + 0x1800 = 0x3FF800, halfway into the block. Its last 0x800 bytes
// give way to the given block, which is written in full. The module's flash is blank there, so the
// comparison finds a difference and the sector is written.
TEST(ProtectedWrite, AGivenBlockThatTheModuleDoesNotHoldIsWrittenInItsOwnSector) {
    ProgrammerFixture f(MB4, MB4);
    const auto given = block_pattern(0x1000, 99);
    const std::vector<std::uint8_t> image(0x1800, 0x22);

    updater::write_script(*f.programmer, 0x3FE000, image, given,
                          ScriptWriteOptions{false, 0x2000, "x.bin"});

    // The order matters: the image's part goes first, then the module's sector is read at the
    // lower baud rate to compare it with the given block, and the write of that sector follows
    // once the faster rate is back.
    EXPECT_EQ(f.fake.calls,
              (std::vector<std::string>{"detect_flash_size", "write 0x3fe000 4096",
                                        "change_baud 230400", "read 0x3ff000 4096 config",
                                        "change_baud 921600", "write 0x3ff000 4096"}));
    EXPECT_EQ(slice(f.fake.flash, 0x3FF000, 0x1000), given);
    EXPECT_EQ(slice(f.fake.flash, 0x3FE000, 0x1000), std::vector<std::uint8_t>(0x1000, 0x22));

    // A block of the wrong size cannot stand in for the module's.
    EXPECT_THROW(
        updater::write_script(*f.programmer, 0x3FE000, image, std::vector<std::uint8_t>(10, 0),
                              ScriptWriteOptions{false, 0x2000, ""}),
        updater::Failure);
}

// Two ways to end without a write, told apart by the partition size alone. With 0x2000 the image
// runs from the block's start to 0x400800 and is refused with an exception. With 0x1000 it is cut
// to the block itself, and the call returns normally after skipping it.
TEST(ProtectedWrite, RefusalAndSkipsWriteNothing) {
    ProgrammerFixture f(MB8, MB8);
    const std::vector<std::uint8_t> image(0x1800, 0x33);
    try {
        updater::write_script(*f.programmer, 0x3FF000, image, std::nullopt,
                              ScriptWriteOptions{false, 0x2000, ""});
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(), "I am unable to protect the config block from being overwritten.");
    }
    updater::write_script(*f.programmer, 0x3FF000, image, std::nullopt,
                          ScriptWriteOptions{false, 0x1000, ""});
    // Looked at once after both calls, so it covers the refusal as well as the skip.
    EXPECT_TRUE(f.fake.calls_starting("write").empty());
}

// Merging a "config" entry moves the protected window from 0x3FF000 to 0x201000. A window
// remembered from an earlier time would let this image, which covers 0x200000 to 0x203000, run
// over the moved block.
TEST(ProtectedWrite, TheWindowIsTakenFromTheTableAtEachCall) {
    ProgrammerFixture f(MB4, MB4);
    f.programmer->partitions().merge("config", 0x201000, 0x1000);
    const auto moved_block = block_pattern(0x1000, 5);
    put(f.fake.flash, 0x201000, moved_block);
    const std::vector<std::uint8_t> image(0x3000, 0x44);

    updater::write_script(*f.programmer, 0x200000, image, std::nullopt,
                          ScriptWriteOptions{false, 0x3000, ""});
    EXPECT_EQ(slice(f.fake.flash, 0x201000, 0x1000), moved_block);
    // The first byte after the moved window: image data has to resume exactly here.
    EXPECT_EQ(f.fake.flash[0x202000], 0x44);
    // One read, at the new address, shows that the old location is not consulted.
    EXPECT_EQ(f.fake.calls_starting("read"),
              (std::vector<std::string>{"read 0x201000 4096 config"}));
}

// Whatever the offsets, sizes and contents of write instructions aimed at partitions, the
// configuration block's bytes never change, every image byte outside the block that fits the
// partition and the flash lands at its own address, and the one refusal (an image that starts
// at the block and runs past it) leaves the flash as it was.
TEST(ProtectedWrite, TheBlockSurvivesRandomWrites) {
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library. The engine's numbers are the same everywhere, but the distributions may turn them
    // into different values on another library.
    std::mt19937 random(20240611);
    for (std::uint32_t flash : {MB4, MB8}) {
        // One fixture serves all 150 rounds, so the flash carries the leftovers of earlier rounds.
        // That is why each round puts its block in place again and takes its own snapshot.
        ProgrammerFixture f(flash, flash, false);
        for (int round = 0; round < 150; ++round) {
            // Every third round uses the built-in window. The others pick a sector from 1 up to
            // the last one, so the window is aligned and fits the flash: with 4 MB there are 1024
            // sectors and the highest start is 1023 * 0x1000 = 0x3FF000.
            const std::uint32_t window_start =
                round % 3 == 0
                    ? 0x3FF000
                    : std::uniform_int_distribution<std::uint32_t>(1, flash / 0x1000 - 1)(random) *
                          0x1000;
            const std::uint64_t window_end = window_start + 0x1000;
            f.programmer->partitions().merge("config", window_start, 0x1000);
            // The round number is the seed, so a block left over from another round on the same
            // flash cannot be mistaken for this one.
            const auto pattern = block_pattern(0x1000, static_cast<std::uint8_t>(round));
            put(f.fake.flash, window_start, pattern);

            std::uint32_t offset;
            if (random() % 2 == 0) {
                // Near the window, where the cases meet.
                const std::int64_t near =
                    static_cast<std::int64_t>(window_start) +
                    std::uniform_int_distribution<std::int64_t>(-0x6000, 0x6000)(random);
                // The sum is signed and 64 bits wide because it can fall below zero: a window at
                // 0x1000 with a shift of -0x6000 gives -0x5000, which becomes offset 0 here
                // instead of wrapping to a huge address.
                offset = static_cast<std::uint32_t>(std::max<std::int64_t>(0, near));
            } else {
                // The range goes one sector beyond the end, so some writes start outside the flash
                // and have to be ignored.
                offset = std::uniform_int_distribution<std::uint32_t>(0, flash + 0x1000)(random);
            }
            // About one round in four takes a size up to the whole flash. The others stay within
            // 0xA000, close to the window's own scale, where cuts and overlaps are more frequent.
            // Zero is possible in both.
            const std::uint32_t size =
                random() % 4 == 0 ? std::uniform_int_distribution<std::uint32_t>(0, flash)(random)
                                  : std::uniform_int_distribution<std::uint32_t>(0, 0xA000)(random);
            // Up to 0x2000 bytes more than the partition holds, so that cutting to the partition
            // is exercised; the cap of 1 MiB bounds the cost of a round. An empty image can come
            // up as well.
            const std::size_t length = std::uniform_int_distribution<std::size_t>(
                0, std::min<std::size_t>(size + 0x2000, 0x100000))(random);
            std::vector<std::uint8_t> image(length);
            for (auto& b : image) {
                b = static_cast<std::uint8_t>(random());
            }
            SCOPED_TRACE(fmt::format("window 0x{:X} offset 0x{:X} size 0x{:X} length 0x{:X}",
                                     window_start, offset, size, length));
            // A full copy, because a refused or skipped write must leave every byte alone and not
            // just those near the window.
            const auto before = f.fake.flash;
            bool refused = false;
            try {
                updater::write_script(*f.programmer, offset, image, std::nullopt,
                                      ScriptWriteOptions{false, size, ""});
            } catch (const updater::Failure& e) {
                // A failure is accepted in just one form: this message, for an image that begins
                // exactly at the window. Any other offset that ends here is an error in the test's
                // eyes.
                EXPECT_STREQ(e.what(),
                             "I am unable to protect the config block from being overwritten.");
                EXPECT_EQ(offset, window_start);
                refused = true;
            }
            // Stops the test at the first damaged block, before the weaker checks on the image
            // bytes.
            ASSERT_EQ(slice(f.fake.flash, window_start, 0x1000), pattern);

            // The model's end address: cut to the partition first, then to the flash. On 4 MB,
            // offset 0x3FC000 with length 0x6000 and size 0x5000 gives 0x401000, which is lowered
            // to 0x400000. The sum is made in 64 bits before it is compared.
            const std::uint64_t finish = std::min<std::uint64_t>(
                std::uint64_t(offset) + std::min<std::size_t>(length, size), flash);
            // An empty image that starts in the window counts as inside too, since its end equals
            // its offset.
            const bool inside = offset >= window_start && finish <= window_end;
            if (refused || inside || offset >= flash) {
                ASSERT_TRUE(f.fake.flash == before) << "nothing may be written";
                // In these cases no image byte has a place in the flash, so the address check
                // below does not apply.
                continue;
            }
            // Goes through the image's own bytes and passes over those under the window, which the
            // block check above has settled. Fill behind the image is not looked at here.
            for (std::uint64_t at = offset; at < finish; ++at) {
                if ((at < window_start || at >= window_end) &&
                    f.fake.flash[at] != image[at - offset]) {
                    FAIL() << fmt::format("image byte at 0x{:X} is not at its own address", at);
                }
            }
        }
    }
}

// The pieces follow each other without a gap and add up to the whole write. The flag marks the
// piece made of the sectors that hold the block, which write_script treats separately.
TEST(ProtectedWrite, WritesAreCutAtTheEdgesOfTheBlocksSectors) {
    using updater::WritePiece;
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::size_t length;
        ConfigWindow window;
        std::vector<WritePiece> pieces;
    };
    // The unaligned row: the window 0x204800 to 0x205800 touches the sectors at 0x204000 and
    // 0x205000, so the marked piece is 0x2000 long. Before it lie 0x4000 bytes, and after it
    // 0x210000 - 0x206000 = 0xA000.
    const Case cases[] = {
        {"clear of the block", 0x380000, 0x7F000, BUILT_IN, {{0x380000, 0x7F000, false}}},
        {"across the block",
         0x380000,
         0x80000 + 0x1000,
         BUILT_IN,
         {{0x380000, 0x7F000, false}, {0x3FF000, 0x1000, true}, {0x400000, 0x1000, false}}},
        {"ends with the block",
         0,
         0x400000,
         BUILT_IN,
         {{0, 0x3FF000, false}, {0x3FF000, 0x1000, true}}},
        {"starts in the block",
         0x3FF000,
         0x2000,
         BUILT_IN,
         {{0x3FF000, 0x1000, true}, {0x400000, 0x1000, false}}},
        // A window off the sector grid takes every sector it touches along.
        {"unaligned window",
         0x200000,
         0x10000,
         ConfigWindow{0x204800, 0x1000},
         {{0x200000, 0x4000, false}, {0x204000, 0x2000, true}, {0x206000, 0xA000, false}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::split_around_block_sector(c.offset, c.length, c.window), c.pieces)
            << c.name;
    }
}

TEST(ProtectedWrite, TheBlocksSectorIsRewrittenOnlyWhereTheModuleDiffers) {
    // A window off the sector grid: the sectors around it carry image bytes too, so the
    // module's sectors are compared with what belongs there.
    ProgrammerFixture f(MB4, MB4, false);
    f.programmer->partitions().merge("config", 0x204800, 0x1000);
    const auto moved_block = block_pattern(0x1000, 3);
    put(f.fake.flash, 0x204800, moved_block);
    const std::vector<std::uint8_t> image(0x10000, 0x55);

    // In the first run the two sectors around the block still hold erased bytes where image bytes
    // belong, so they differ and are written.
    updater::write_script(*f.programmer, 0x200000, image, std::nullopt,
                          ScriptWriteOptions{false, 0x10000, ""});
    // The middle write covers whole sectors and therefore carries image bytes and the block
    // together; 8192 is the two sectors from 0x204000.
    EXPECT_EQ(f.fake.calls_starting("write"),
              (std::vector<std::string>{"write 0x200000 16384", "write 0x204000 8192",
                                        "write 0x206000 40960"}));
    EXPECT_EQ(slice(f.fake.flash, 0x204800, 0x1000), moved_block);
    // These two bytes are the direct neighbours of the block inside the shared sectors. They show
    // that the image reached them although the block between them was kept.
    EXPECT_EQ(f.fake.flash[0x2047FF], 0x55);
    EXPECT_EQ(f.fake.flash[0x205800], 0x55);

    // The same write again finds every byte of those sectors in place.
    f.fake.calls.clear();
    // The flash is left as the first run made it, so this run compares against a finished result.
    updater::write_script(*f.programmer, 0x200000, image, std::nullopt,
                          ScriptWriteOptions{false, 0x10000, ""});
    // The outer pieces are written again even though their bytes are equal: just the block's
    // sectors are compared before writing.
    EXPECT_EQ(f.fake.calls_starting("write"),
              (std::vector<std::string>{"write 0x200000 16384", "write 0x206000 40960"}));
}

// Points the state directory at a temporary one while the journal is in use, and puts the
// environment back at the end so that other tests in the process see what they saw before.
TEST(ProtectedWrite, ABlankBlockWithACopyOnThisComputerGivesTheRestoreWarning) {
    const testing_support::TempDir state("updater-pw-journal");
    const char* old = std::getenv("XDG_STATE_HOME");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::string saved = old ? old : "";
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    {
        ProgrammerFixture f(MB4, MB4, false);
        // The copy is filed under the fake module's own MAC address, so that the run on that same
        // module can find it.
        const auto copy = updater::BlockJournal::for_module(updater::mac_to_string(f.fake.mac))
                              .save(block_pattern(0x1000), std::chrono::system_clock::now());
        // The expected warning below takes the path from this result, so the test cannot go on
        // without it.
        ASSERT_TRUE(copy);
        // The module's block is blank (the fixture's flash is erased).
        updater::write_script(*f.programmer, 0, std::vector<std::uint8_t>(0x100, 0x11),
                              std::nullopt, ScriptWriteOptions{false, MB4, ""});
        // Searches within the text, because the run prints other lines as well.
        EXPECT_NE(f.err.str().find("Warning: the configuration block is blank; the last copy "
                                   "saved on this computer is " +
                                   copy->string()),
                  std::string::npos)
            << f.err.str();
        // The image is filled up to the block, and the block then belongs there as it is. The
        // blank sector already matches, so it is warned about but not written, and the saved copy
        // is not restored on its own.
        EXPECT_TRUE(f.fake.calls_starting("write 0x3ff000").empty());
    }
    // A variable that was unset is removed again rather than left empty, since the two are
    // different to a reader of the environment.
    if (old) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

/*
 * Runs whole scripts, and the flash command built on them, against a fake flasher that records its
 * calls and holds the flash contents in memory. The tests prepare the flash or the partition table
 * first, run once, then compare the recorded calls, the flash bytes and the log or error text. A
 * new fixture for each run keeps calls and contents of one case out of the next. Between them the
 * tests pin down the order of erases, image writes and boot record, the cases where one of these
 * is dropped, and that a script which cannot succeed is refused before the flash is touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "common/errors.h"
#include "package/boot_record.h"
#include "package/flash_command.h"
#include "package/script_runner.h"
#include "programmer/partitions.h"
#include "support/package_builder.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"

using testing_support::build_package;
using testing_support::PackageMember;
using testing_support::ProgrammerFixture;
using updater::ImageBytes;
using updater::InputError;
using updater::Instruction;
using updater::RunOptions;
using updater::Script;

namespace {

constexpr std::uint32_t MB4 = 4 * 1024 * 1024;
constexpr std::uint32_t MB8 = 8 * 1024 * 1024;

// The bytes are immutable and shared, so copying an instruction or a whole script copies only the
// pointer. Tests pick a value other than 0xFF, which is what erased flash reads as.
ImageBytes image(std::size_t size, std::uint8_t value) {
    return std::make_shared<const std::vector<std::uint8_t>>(size, value);
}
// With no size given the argument keeps its default. That suits a named target, whose size comes
// from the partition, but an offset target is then refused for lack of a size.
Instruction erase(std::string target, std::string size = "") {
    Instruction i{"e", std::move(target), {}};
    if (!size.empty()) {
        i.argument = std::move(size);
    }
    return i;
}
// The name after the colon is what the run prints, as in "Writing app.bin to partition ota_0". A
// write to a partition fills it to its end with 0xFF after the image.
Instruction write(std::string target, ImageBytes bytes, std::string name = "img.bin") {
    return {"w:" + name, std::move(target), std::move(bytes)};
}
// Unlike a write, an overwrite does not fill the rest of the partition, so whether an erase before
// it can be skipped depends on the length of the image.
Instruction overwrite(std::string target, ImageBytes bytes) {
    return {"o:img.bin", std::move(target), std::move(bytes)};
}

// Copies size bytes from offset. The range must lie inside the flash vector, because the iterators
// are not checked.
std::vector<std::uint8_t> at(const std::vector<std::uint8_t>& flash, std::uint32_t offset,
                             std::size_t size) {
    return {flash.begin() + offset, flash.begin() + offset + size};
}
// The expected boot record as a vector, to compare with the 40 bytes at 0x190000, the start of
// otadata. Vector equality includes the length, so a record of another length would not match.
std::vector<std::uint8_t> record(bool ota, std::uint32_t size) {
    const auto r = updater::ota_data_record(ota, size);
    return {r.begin(), r.end()};
}
// Looks for the log line that goes with a boot record. Calling rfind with position 0 makes this a
// prefix test.
bool booted(const ProgrammerFixture& f) {
    return std::any_of(f.log.begin(), f.log.end(), [](const std::string& line) {
        return line.rfind("Booting from partition", 0) == 0;
    });
}
// The prefix takes in both erase_region and erase_flash, so an expected list also shows whether
// the chip was erased as a whole.
std::vector<std::string> erases(const ProgrammerFixture& f) {
    return f.fake.calls_starting("erase");
}

// A file in a temporary folder of its own, removed at the end of the test.
class TempFile {
  public:
    // The stream is local to the constructor, so the file is flushed and closed before a test can
    // use its path.
    TempFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
        : dir_("script-runner"), path_(dir_ / name) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::string path() const { return path_.string(); }

  private:
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built from this one.
    testing_support::TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace

TEST(ScriptRunner, ErasesThenWritesThenSelectsTheBootPartition) {
    ProgrammerFixture f;
    // Zeroes factory, otadata and ota_0 (0x10000 up to 0x320000), so that any 0xFF found there
    // later comes from this run.
    std::fill(f.fake.flash.begin() + 0x10000, f.fake.flash.begin() + 0x320000, 0x00);
    std::vector<std::string> progress;
    RunOptions options;
    f.reporter.on_text = [&](std::string_view text) { progress.emplace_back(text); };

    updater::run_script(*f.programmer,
                        Script{erase("factory"), write("ota_0", image(0x1000, 0xAA), "app.bin")},
                        options);

    // The 4 KiB image goes out as 1572864 bytes (0x180000), the full size of ota_0. The boot
    // record comes last, once the image it selects is in place.
    EXPECT_EQ(f.fake.calls,
              (std::vector<std::string>{"detect_flash_size", "erase_region 0x10000 0x180000",
                                        "write 0x1a0000 1572864", "write 0x190000 4096"}));
    EXPECT_EQ(at(f.fake.flash, 0x1A0000, 0x1000), std::vector<std::uint8_t>(0x1000, 0xAA));
    // The fill starts where the image ends: 0x1A0000 + 0x1000 = 0x1A1000, which leaves 0x180000 -
    // 0x1000 = 0x17F000 bytes of 0xFF.
    EXPECT_EQ(at(f.fake.flash, 0x1A1000, 0x17F000), std::vector<std::uint8_t>(0x17F000, 0xFF));
    EXPECT_EQ(at(f.fake.flash, 0x10000, 0x180000), std::vector<std::uint8_t>(0x180000, 0xFF));
    EXPECT_EQ(at(f.fake.flash, 0x190000, 40), record(true, 0x1000));
    ASSERT_EQ(f.log.size(), 2u);
    // Only the start is compared, because the rest of the line holds the elapsed time.
    EXPECT_EQ(f.log[0].rfind("Erased 1.5 MiB in ", 0), 0u) << f.log[0];
    EXPECT_EQ(f.log[1], "Booting from partition: <b>ota_0</b>");
    EXPECT_EQ(f.err.str(),
              "Writing app.bin to partition ota_0\n"
              "Offset[0x1A0000] + Content[4 KiB] finish at: 0x1A1000\n"
              "Setting otadata partition to boot from ota_0\n");
    // The run's callback serves the erase, the image and the boot record.
    EXPECT_EQ(progress, (std::vector<std::string>{"Erasing at 0x00010000... (100 %)",
                                                  "Writing at 0x001a0000... (100 %)",
                                                  "Writing at 0x00190000... (100 %)"}));
}

// Whichever instruction names the file system or nvs last decides whether its erase takes place. A
// request from the caller counts as if it came before the script, so a later write in the script
// overrides it.
TEST(ScriptRunner, FileSystemAndNvsErasesFollowTheLastInstructionNamingThem) {
    struct Case {
        const char* name;
        std::uint32_t flash;
        Script script;
        RunOptions options;
        std::vector<std::string> erases;
    };
    std::vector<std::string> fs1_sections;
    // Eight sections of 0x80000 bytes each, from 0x400000 to 0x780000, cover the 4 MB file-system
    // area of an 8 MB flash.
    for (std::uint32_t k = 0; k < 8; ++k) {
        fs1_sections.push_back(fmt::format("erase_region 0x{:x} 0x80000", 0x400000 + k * 0x80000));
    }
    RunOptions asked_fs;
    asked_fs.erase_fs = true;
    RunOptions asked_nvs;
    asked_nvs.erase_nvs = true;
    // Names fs and fs1 mean the same area here, chosen by the flash size, which is why a write of
    // fs1 overrides a request to erase fs. An offset erase is widened to whole 0x1000 sectors:
    // 0x1800 + 0x1800 ends at 0x3000 and the start rounds down to 0x1000, giving 0x2000 bytes.
    const std::vector<Case> cases = {
        {"fs on 8 MB erases fs1 in eight parts", MB8, {erase("fs")}, {}, fs1_sections},
        {"fs1 on 4 MB erases fs", MB4, {erase("fs1")}, {}, {"erase_region 0x380000 0x7f000"}},
        {"a later write of fs cancels the erase",
         MB4,
         {erase("fs"), write("fs", image(16, 1))},
         {},
         {}},
        {"nvs erased by the pass and again afterwards",
         MB4,
         {erase("nvs")},
         {},
         {"erase_region 0x9000 0x7000", "erase_region 0x9000 0x7000"}},
        {"a later write of nvs cancels the repeat and covers the pass's erase",
         MB4,
         {erase("nvs"), write("nvs", image(16, 1))},
         {},
         {}},
        {"a later write to an offset covers nothing",
         MB4,
         {erase("nvs"), write("0x9000", image(16, 1))},
         {},
         {"erase_region 0x9000 0x7000", "erase_region 0x9000 0x7000"}},
        {"an erase of all clears both requests",
         MB4,
         {erase("nvs"), erase("fs"), erase("all")},
         {},
         {"erase_region 0x9000 0x7000", "erase_flash"}},
        {"the caller's fs request", MB4, {}, asked_fs, {"erase_region 0x380000 0x7f000"}},
        {"the caller's fs request overridden", MB4, {write("fs1", image(16, 1))}, asked_fs, {}},
        {"the caller's nvs request", MB4, {}, asked_nvs, {"erase_region 0x9000 0x7000"}},
        {"an offset erase with its size",
         MB4,
         {erase("0x1800", "0x1800")},
         {},
         {"erase_region 0x1000 0x2000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f(c.flash, c.flash);
        updater::run_script(*f.programmer, c.script, c.options);
        EXPECT_EQ(erases(f), c.erases);
    }
}

// With a write to all in the script the erase pass skips its instructions and says so. The
// file-system erase is tracked separately and still happens, because the erase of fs comes after
// the write to all.
TEST(ScriptRunner, AWriteOfAllIgnoresEveryEraseButStillErasesTheFileSystem) {
    ProgrammerFixture f(MB8, MB8);
    std::vector<std::uint8_t> block(0x1000);
    // The counter wraps at 256, so the block holds a repeating 0 to 255 pattern that neither the
    // image (0x77) nor the fill (0xFF) could imitate.
    std::iota(block.begin(), block.end(), 0);
    std::copy(block.begin(), block.end(), f.fake.flash.begin() + 0x3FF000);

    updater::run_script(*f.programmer, Script{erase("ota_0"), write("all", image(0x1000, 0x77)),
                                              erase("fs"), write("ota_0", image(0x10, 0x66))});

    const std::string err = f.err.str();
    EXPECT_NE(err.find("Ignoring erase instruction ota_0 as entire flash partition is being "
                       "written.\nIgnoring erase instruction fs as entire flash partition is "
                       "being written.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("OTA partition has been written."), std::string::npos);
    auto calls = erases(f);
    EXPECT_EQ(calls.size(), 8u);  // fs1 only
    // The write to all is split around the config block: 4190208 bytes are 0x3FF000, ending where
    // the block starts, and the second part resumes at 0x400000, right after it.
    EXPECT_EQ(f.fake.calls_starting("write"),
              (std::vector<std::string>{"write 0x0 4190208", "write 0x400000 4194304",
                                        "write 0x1a0000 1572864"}));
    EXPECT_EQ(at(f.fake.flash, 0x3FF000, 0x1000), block);
    // The last byte of the 0x1000-byte image, and on the next line the first byte of the fill
    // behind it.
    EXPECT_EQ(f.fake.flash[0xFFF], 0x77);
    EXPECT_EQ(f.fake.flash[0x1000], 0xFF);
    // Writing all covers otadata as well, so the later write of ota_0 by name does not bring a
    // boot record.
    EXPECT_FALSE(booted(f));
}

// The erase is listed after the write but still runs first, since the erase pass precedes the
// write pass whatever the order in the script.
TEST(ScriptRunner, AnEraseOfAllErasesTheChipFirstAndWritesNoBootRecord) {
    ProgrammerFixture f;
    updater::run_script(*f.programmer, Script{write("ota_0", image(0x100, 0x12)), erase("all")});
    // The block is read (for the journal) before the chip erase, which precedes every write.
    const auto& calls = f.fake.calls;
    const auto erased = std::find(calls.begin(), calls.end(), "erase_flash");
    const auto block_read = std::find(calls.begin(), calls.end(), "read 0x3ff000 4096 config");
    const auto written = std::find(calls.begin(), calls.end(), "write 0x1a0000 1572864");
    // A missing read or chip erase fails here too, because find then returns end(), which is not
    // less than anything in the list. A missing write would pass this line and is caught by the
    // next one.
    EXPECT_TRUE(block_read < erased && erased < written);
    EXPECT_EQ(f.fake.calls_starting("write"), (std::vector<std::string>{"write 0x1a0000 1572864"}));
    EXPECT_FALSE(booted(f));
}

// A boot record is written when an image goes to an app partition by name and no instruction
// covers otadata. Coverage is judged on the range the script asks for: 0x800 bytes at 0x190000 is
// only half of otadata, so the record is still written, although the erase itself works in whole
// sectors.
TEST(ScriptRunner, ABootRecordOnlyWhenNothingErasedOrWroteOtadata) {
    struct Case {
        const char* name;
        Script script;
        bool boot_record;
    };
    const auto app = image(0x100, 0x12);
    // Naming otadata counts as writing it even when the image has only 16 bytes. In the last case
    // 0x1a0000 is the start of ota_0, but a bare offset names no partition and therefore selects
    // nothing.
    const std::vector<Case> cases = {
        {"erase otadata", {erase("otadata"), write("ota_0", app)}, false},
        {"erase the ota alias", {erase("ota"), write("ota_0", app)}, false},
        {"an offset erase covering otadata",
         {erase("0x18F000", "0x3000"), write("ota_0", app)},
         false},
        {"an offset erase of part of otadata",
         {erase("0x190000", "0x800"), write("ota_0", app)},
         true},
        {"write otadata", {write("ota_0", app), write("otadata", image(0x10, 1))}, false},
        {"overwrite the ota alias", {write("ota_0", app), overwrite("ota", image(0x10, 1))}, false},
        {"a bare-offset write covering otadata",
         {write("ota_0", app), write("0x190000", image(0x1000, 1))},
         false},
        {"an image to an offset never selects", {write("0x1a0000", app)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        updater::run_script(*f.programmer, c.script);
        EXPECT_EQ(booted(f), c.boot_record);
        // Compares two booleans: the record must be in flash exactly when the case expects it, so
        // a stray record fails as surely as a missing one.
        EXPECT_EQ(at(f.fake.flash, 0x190000, 40) == record(true, 0x100), c.boot_record);
    }
    ProgrammerFixture f;
    updater::run_script(*f.programmer, Script{erase("otadata"), write("ota_0", app)});
    EXPECT_NE(f.err.str().find("OTA partition has been erased."), std::string::npos);
}

// Selection and size are settled separately. In the second case ota_0 is still selected, yet the
// size is 100, taken from the factory image because that one is written last.
TEST(ScriptRunner, Ota0WinsOverFactoryAndTheLastImageGivesTheSize) {
    struct Case {
        Script script;
        std::vector<std::uint8_t> record;
    };
    const std::vector<Case> cases = {
        {{write("factory", image(100, 1)), write("ota_0", image(200, 2))}, record(true, 200)},
        {{write("ota_0", image(200, 2)), write("factory", image(100, 1))}, record(true, 100)},
        {{write("factory", image(100, 1))}, record(false, 100)},
    };
    for (const auto& c : cases) {
        ProgrammerFixture f;
        updater::run_script(*f.programmer, c.script);
        EXPECT_EQ(at(f.fake.flash, 0x190000, 40), c.record);
    }
}

// The bad instruction follows an erase and a write that are valid on their own. Neither may take
// place, so the whole script has to be checked before the first change to the flash.
TEST(ScriptRunner, AScriptThatWouldFailChangesNothingAndKeepsItsMessageAndKind) {
    struct Case {
        const char* name;
        std::uint32_t flash;
        // Package partitions merged before the run: name, start, size.
        std::vector<updater::PartitionEntry> partitions;
        Script tail;  // after an erase of nvs and a write of ota_0 that must not happen
        bool input_error;
        std::string message;
    };
    // The ranges miss by little or much: 0x3FF000 + 0x1001 ends one byte past 4 MB (0x400000),
    // 0x3FF800 + 0x1000 ends 0x800 past it, and 0x3A0000 + 0x180000 reaches 0x520000. The cbx
    // partition fits in 8 MB but starts on the config block at 0x3FF000, so writing it would
    // replace the block.
    const std::vector<Case> cases = {
        {"a command letter",
         MB4,
         {},
         {{"x:what", "fs1", image(1, 1)}},
         true,
         "Invalid script command x"},
        {"a write target",
         MB4,
         {},
         {write("nosuch", image(0x10, 2))},
         true,
         "Invalid partition or memory region nosuch\n"
         "A target must be one of: secureboot bootloader partitions nvs factory otadata ota_0 fs "
         "config fs1 all (or a hexadecimal offset such as 0x10000)"},
        {"an erase target",
         MB4,
         {},
         {erase("zzz")},
         true,
         "Invalid erase target zzz: not a partition or a hexadecimal offset"},
        {"a write without its image",
         MB4,
         {},
         {{"w:gone.bin", "factory", {}}},
         true,
         "Script command w:gone.bin for factory carries no image"},
        {"an offset erase past the flash",
         MB4,
         {},
         {erase("0x3FF000", "0x1001")},
         false,
         "Erase of 0x1001 bytes at 0x3FF000 runs past the end of the module's flash (4 MB)"},
        {"a partition erase past the flash",
         MB4,
         {{"ota_1", 0x3A0000, 0x180000}},
         {erase("ota_1")},
         false,
         "Partition ota_1 (0x3A0000, size 0x180000) runs past the end of the module's flash "
         "(4 MB)"},
        {"an overwrite past the flash",
         MB4,
         {},
         {overwrite("0x3FF800", image(0x1000, 3))},
         false,
         "Content at offset 0x3ff800 does not fit available flash size of 4MB"},
        {"a write the protected write refuses",
         MB8,
         {{"cbx", 0x3FF000, 0x2000}},
         {write("cbx", image(0x2000, 4))},
         false,
         "I am unable to protect the config block from being overwritten."},
        {"an erase of a block that runs past the flash",
         MB4,
         {{"config", 0x3FF000, 0x400000}},
         {erase("cb")},
         false,
         "Partition config (0x3FF000, size 0x400000) runs past the end of the module's flash "
         "(4 MB)"},
        {"a write that keeps a block that runs past the flash",
         MB8,
         {{"config", 0x3FF000, 0x800000}},
         {write("all", image(0x1000, 5))},
         false,
         "Partition config (0x3FF000, size 0x800000) runs past the end of the module's flash "
         "(8 MB)"},
        {"a package's own cb, not the alias, named past the flash",
         MB4,
         {{"cb", 0x3A0000, 0x100000}},
         {erase("cb")},
         false,
         "Partition cb (0x3A0000, size 0x100000) runs past the end of the module's flash "
         "(4 MB)"},
        // The erase pass comes first: its errors win over an earlier step of the write pass.
        {"an erase after a bad command",
         MB4,
         {},
         {{"x:what", "fs1", image(1, 1)}, erase("zzz")},
         true,
         "Invalid erase target zzz: not a partition or a hexadecimal offset"},
        // A write to all makes every erase moot: a bad erase is never resolved.
        {"a moot erase before a bad command",
         MB4,
         {},
         {erase("zzz"), write("all", image(0x10, 6)), {"x:what", "fs1", image(1, 1)}},
         true,
         "Invalid script command x"},
        {"the file-system area past the flash",
         MB4,
         {{"fs", 0x380000, 0x100000}},
         {erase("fs")},
         false,
         "The module's flash (4 MB) has no file-system area at 0x380000..0x47FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f(c.flash, c.flash);
        for (const auto& entry : c.partitions) {
            // Has to happen before the run, which resolves names against this table. An entry
            // called config or fs takes the place of the built-in one, as the sizes in the
            // expected messages show.
            f.programmer->partitions().merge(entry.name, entry.start, entry.size);
        }
        // With all bytes at 0x00, even a single erased sector would show as 0xFF in the final
        // check.
        std::fill(f.fake.flash.begin(), f.fake.flash.end(), 0x00);
        Script script{erase("nvs"), write("ota_0", image(0x10, 1))};
        script.insert(script.end(), c.tail.begin(), c.tail.end());
        // The handler that is reached tells the kind of error. Keep InputError first: handlers are
        // tried in order, so a more general type above it would take its place.
        try {
            updater::run_script(*f.programmer, script);
            FAIL() << "no error";
        } catch (const InputError& e) {
            EXPECT_TRUE(c.input_error) << e.what();
            EXPECT_EQ(e.what(), c.message);
        } catch (const updater::Failure& e) {
            EXPECT_FALSE(c.input_error) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(erases(f).empty());
        EXPECT_TRUE(f.fake.calls_starting("write").empty());
        // Not even the config block is read, so the refusal comes before the step that saves it.
        EXPECT_TRUE(f.fake.calls_starting("read").empty());
        EXPECT_TRUE(std::all_of(f.fake.flash.begin(), f.fake.flash.end(),
                                [](std::uint8_t b) { return b == 0x00; }));
    }
}

TEST(ScriptRunner, AnEraseLeftToALaterWriteIsDoneWhenTheRunStopsFirst) {
    // The ota_0 erase waits for the ota_0 write; the nvs erase after it fails three times.
    ProgrammerFixture f;
    std::fill(f.fake.flash.begin(), f.fake.flash.end(), 0x00);
    // Each failed attempt uses up one message. The nvs erase is tried three times and takes all of
    // them, so the ota_0 erase done afterwards succeeds.
    f.fake.failures["erase_region"] = {"first", "second", "third"};
    try {
        updater::run_script(*f.programmer,
                            Script{erase("ota_0"), erase("nvs"), write("ota_0", image(0x10, 1))});
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        // The error of the first attempt is reported, not that of the last.
        EXPECT_STREQ(e.what(), "first");
    }
    // The ota_0 write that was to clear these sectors never ran, so the run makes up for the erase
    // before it ends. Without that, a script stopped halfway would leave old contents in a
    // partition it was told to erase.
    EXPECT_EQ(at(f.fake.flash, 0x1A0000, 0x180000), std::vector<std::uint8_t>(0x180000, 0xFF));
    EXPECT_EQ(f.fake.flash[0x9000], 0x00);
    EXPECT_TRUE(f.fake.calls_starting("write").empty());
}

// Skipping an erase is allowed only if the flash ends up the same as if it had been done.
TEST(ScriptRunner, AnEraseIsLeftToAWriteOnlyWhenTheWriteRewritesEverySectorItClears) {
    struct Case {
        const char* name;
        Script script;
        std::vector<std::string> erases;
    };
    // An erase of 0x800 bytes at 0x10000 clears the whole sector up to 0x11000. An overwrite of
    // 0x900 bytes stops at 0x10900, so the erase is needed; one of 0x1000 bytes reaches the end
    // and replaces it. In the last case a write to an offset inside ota_0 comes between the erase
    // and the write of the partition, so the erase cannot wait.
    const std::vector<Case> cases = {
        {"a filled write of the partition",
         {erase("factory"), write("factory", image(0x10, 1))},
         {}},
        {"an overwrite shorter than the sector the erase clears",
         {erase("0x10000", "0x800"), overwrite("factory", image(0x900, 1))},
         {"erase_region 0x10000 0x1000"}},
        {"an overwrite that reaches the end of that sector",
         {erase("0x10000", "0x800"), overwrite("factory", image(0x1000, 1))},
         {}},
        {"an earlier write into the erased sectors",
         {erase("ota_0"), write("0x1A0000", image(0x10, 2)), write("ota_0", image(0x10, 1))},
         {"erase_region 0x1a0000 0x180000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        std::fill(f.fake.flash.begin(), f.fake.flash.end(), 0x00);
        updater::run_script(*f.programmer, c.script);
        EXPECT_EQ(erases(f), c.erases);
    }
    // What the shorter overwrite leaves: its image, then the rest of the sector erased.
    ProgrammerFixture f;
    std::fill(f.fake.flash.begin(), f.fake.flash.end(), 0x00);
    updater::run_script(*f.programmer,
                        Script{erase("0x10000", "0x800"), overwrite("factory", image(0x900, 1))});
    // 0x10900 + 0x700 = 0x11000, the end of the sector. These bytes would still be 0x00 from the
    // fill above if the erase had been skipped.
    EXPECT_EQ(at(f.fake.flash, 0x10900, 0x700), std::vector<std::uint8_t>(0x700, 0xFF));
}

TEST(ScriptRunner, TargetsAndSizesMustBeHexadecimalNumbersOf32Bits) {
    // Text that is not a number, a size that is absent and a number too large for 32 bits each get
    // their own message. 0x100000000000 needs 45 bits; it must be reported as too large and not
    // cut down to its low 32 bits, which are zero.
    const std::vector<std::pair<Instruction, std::string>> cases = {
        {erase("nosuch"), "Invalid erase target nosuch: not a partition or a hexadecimal offset"},
        {erase("0x1000"), "Erase instruction for offset 0x1000 has no hexadecimal size"},
        {erase("0x1000", "lots"),
         "Invalid erase size lots for offset 0x1000: not a hexadecimal number"},
        // Digits that do not fit 32 bits are a number, just too large for any flash.
        {erase("0x1000", "0x100000000000"),
         "Invalid erase size 0x100000000000 for offset 0x1000: too large (at most 0xFFFFFFFF: "
         "flash addresses and sizes have 32 bits)"},
        {erase("0x100000000000", "0x1000"),
         "Invalid erase target 0x100000000000: the offset is too large (at most 0xFFFFFFFF: "
         "flash addresses and sizes have 32 bits)"},
        {write("0x100000000000", image(1, 1)),
         "Invalid partition or memory region 0x100000000000\nThe offset is too large (at most "
         "0xFFFFFFFF: flash addresses and sizes have 32 bits)"},
    };
    for (const auto& [instruction, message] : cases) {
        ProgrammerFixture f;
        try {
            // The nvs erase is valid, so the error can only come from the second instruction.
            updater::run_script(*f.programmer, Script{erase("nvs"), instruction});
            FAIL() << "no error";
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// An empty script is valid and does nothing: the flasher is not called even to detect the flash
// size. An absent one, passed as nullopt, is an input error.
TEST(ScriptRunner, EmptyAndAbsentScripts) {
    ProgrammerFixture f;
    updater::run_script(*f.programmer, Script{});
    EXPECT_TRUE(f.fake.calls.empty());
    EXPECT_TRUE(f.log.empty());
    try {
        updater::run_script(*f.programmer, std::nullopt);
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "Invalid or no script file in firmware package!");
    }
}

TEST(FlashCommand, APackageFileIsLoadedRunAndReported) {
    // The script refers to its image by member name: "app" in the third field is the 300-byte
    // member packed beside it.
    const auto package = build_package(
        {PackageMember::text("script_4MB", R"({"version": 1, "script": [["w", "ota_0", "app"]]})"),
         PackageMember::bytes("app", std::vector<std::uint8_t>(300, 0x42))},
        testing_support::Compression::Xz);
    TempFile file("pkg.tar.xz", package);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        ProgrammerFixture f;
        // Swallowing is switched on before the command so that the check below can show that the
        // command switches it off again, in quiet mode too.
        f.console.swallow();
        f.console.set_quiet(quiet);
        updater::FlashOptions options;
        options.tar = file.path();
        // No such file is created, so the run can succeed only if the package takes precedence
        // over a single image file.
        options.file = "ignored.bin";
        updater::run_flash_command(*f.programmer, f.console, options);

        // Quiet mode drops the success message and nothing else: the write and the boot record are
        // checked for both settings.
        EXPECT_EQ(f.out.str(), quiet ? "" : "Flash operation successful.               \n");
        EXPECT_FALSE(f.console.swallowed());
        EXPECT_FALSE(f.reporter.starting("begin write ota_0 ").empty());
        EXPECT_EQ(at(f.fake.flash, 0x190000, 40), record(true, 300));
    }

    ProgrammerFixture f;
    updater::FlashOptions missing;
    missing.tar = file.path() + ".missing";
    EXPECT_THROW(updater::run_flash_command(*f.programmer, f.console, missing), updater::Failure);
    // A package that cannot be opened stops the command before its first call to the flasher.
    EXPECT_TRUE(f.fake.calls.empty());
}

// A single image file goes through the same target rules as a script. A partition name fills the
// partition and selects it for booting, while a bare offset writes only the sectors the image
// touches.
TEST(FlashCommand, AnImageFileToANameAnOffsetTheBlockOrNothing) {
    // A colon in the path (like a drive letter) is part of the name.
    TempFile app("app:v1.bin", std::vector<std::uint8_t>(5000, 0x5C));
    struct Case {
        std::string partition;
        std::vector<std::string> writes;
        std::string error;
    };
    // The 5000-byte image needs two sectors of 4096 bytes, hence 8192 at the bare offset, against
    // the full 1572864 bytes for factory. The cb target ends in success without any write call.
    const std::vector<Case> cases = {
        {"factory", {"write 0x10000 1572864", "write 0x190000 4096"}, ""},
        // The programmer hands the flasher whole sectors, the rest of the last one kept.
        {"0x10000", {"write 0x10000 8192"}, ""},
        {"cb", {}, ""},
        {"nosuch",
         {},
         "Invalid partition or memory region nosuch\n"
         "A target must be one of: secureboot bootloader partitions nvs factory otadata ota_0 fs "
         "config fs1 all (or a hexadecimal offset such as 0x10000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partition);
        ProgrammerFixture f;
        f.console.swallow();
        updater::FlashOptions options;
        options.file = app.path();
        options.partition = c.partition;
        // Stays empty when the command succeeds, so the checks below serve the accepted and the
        // refused targets alike.
        std::string error;
        try {
            updater::run_flash_command(*f.programmer, f.console, options);
        } catch (const InputError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(f.fake.calls_starting("write"), c.writes);
        EXPECT_EQ(f.out.str(), error.empty() ? "Flash operation successful.\n" : "");
        // A target the check refuses is refused before the write pass says anything.
        EXPECT_EQ(f.err.str().rfind("Writing " + app.path() + " ", 0) == 0, error.empty())
            << f.err.str();
        if (c.partition == "factory") {
            // The record carries the real length of the image, 5000, not the size of the filled
            // partition.
            EXPECT_EQ(at(f.fake.flash, 0x190000, 40), record(false, 5000));
        }
    }

    ProgrammerFixture f;
    updater::FlashOptions options;
    options.file = app.path() + ".missing";
    options.partition = "factory";
    // The target is valid here, so the failure comes from the image file that does not exist.
    EXPECT_THROW(updater::run_flash_command(*f.programmer, f.console, options), updater::Failure);
}

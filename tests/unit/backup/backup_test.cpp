/*
 * Checks the module backup and restore commands (run_cb, run_nvs, run_ota and run_copy) without
 * hardware. A test puts known bytes into the flash array of a fake loader or into a file, runs a
 * command through ProgrammerFixture, then compares the flash, the files, the console text and the
 * calls the fake recorded. The three block commands share one table of cases because they differ
 * only in partition, suffix and wording; run_copy, which deals in raw images, has tests of its
 * own. File names are relative, so the tests rely on the fixture class having changed the current
 * folder first. Where a loop runs several cases, a new ProgrammerFixture usually keeps flash and
 * recorded calls of one case out of the next.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "config/block_change.h"
#include "programmer/partitions.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace fs = std::filesystem;
using testing_support::ProgrammerFixture;
using updater::Bytes;
using namespace updater::backup;

namespace {

// Each test runs in a fresh temporary folder, which is also the current folder (default file
// names are relative to it).
class Backup : public ::testing::Test {
  protected:
    // The current folder belongs to the whole process, so the old one is saved before the change
    // for TearDown to put back.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Runs before dir_ is destroyed, so the folder is no longer the current one when it is
    // removed; Windows refuses to remove a current folder.
    void TearDown() override { fs::current_path(previous_); }

    // A file that cannot be opened reads as empty instead of throwing, so a missing backup shows
    // up as a failed comparison with the expected bytes. Binary mode keeps line ends as they are
    // on Windows.
    static Bytes file_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::string file_text(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces a file that is already there. Binary mode matters for the base64 inputs, whose LF
    // and CR LF must reach the restore unchanged.
    static void put_file(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static void put_file(const fs::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Byte i is seed + 7i + i/251, cut to eight bits. With seed 3 it starts 3, 10, 17. The last
    // term keeps the sequence from repeating every 256 bytes: byte 256 is seed + 1, not seed, so
    // data shifted by 256 bytes does not compare equal.
    static Bytes pattern(std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
        return b;
    }
    // Writes straight into the fake's array, so no loader call is recorded. Nothing checks the
    // length: the bytes must fit between the partition's start and the end of the flash. Bytes
    // after them keep their values.
    static void fill_flash(ProgrammerFixture& f, const std::string& partition, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(),
                  f.fake.flash.begin() + f.programmer->partitions().start(partition));
    }
    // `start` is an offset in the whole flash, not in a partition. The result is a copy, so a
    // later write to the fake does not change it.
    static Bytes flash_range(ProgrammerFixture& f, std::uint32_t start, std::uint32_t length) {
        return Bytes(f.fake.flash.begin() + start, f.fake.flash.begin() + start + length);
    }
    // Names in the folder other than `keep`: leftovers of a failed or finished write.
    std::vector<std::string> other_entries(const std::string& keep) const {
        // Looks at the top level of the folder only, and lists subfolders too. The order of a
        // directory iterator is unspecified, so an exact comparison is dependable for at most one
        // name.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename() != keep)
                names.push_back(e.path().filename().string());
        }
        return names;
    }

    testing_support::TempDir dir_{"backup-test"};
    fs::path previous_;
};

using Runner = void (*)(updater::DeviceProgrammer&, updater::Console&, const BlockOptions&);

// One block command with what sets it apart. `saved` and `restored` are the printed texts up to
// the file name, including the trailing space; `suffix` follows the MAC address in the default
// name.
struct BlockCase {
    const char* command;
    Runner run;
    const char* partition;
    const char* suffix;
    const char* saved;
    const char* restored;
};

// The command name need not match the partition: `ota` works on "otadata". A new row here is
// picked up by the round-trip test without further code.
const BlockCase BLOCK_CASES[] = {
    {"cb", run_cb, "config", ".cb", "Config block saved to ", "Config block restored from "},
    {"nvs", run_nvs, "nvs", ".nvs", "NVS partition saved to ", "NVS partition restored from "},
    {"ota", run_ota, "otadata", ".ota", "OTA block saved to ", "OTA block restored from "},
};

// With nullopt for `file` the command picks its default name, the MAC address and the suffix. The
// same call with `restore` set therefore finds the file a backup has just written.
BlockOptions block_options(std::optional<std::string> file, bool restore) {
    BlockOptions o;
    o.file = std::move(file);
    o.restore = restore;
    return o;
}

// Leaves `now` at its default; the test of the summary lines replaces it to get fixed times.
CopyOptions copy_options(const std::string& partition, std::optional<std::string> file,
                         bool restore) {
    CopyOptions o;
    o.partition = partition;
    o.file = std::move(file);
    o.restore = restore;
    return o;
}

}  // namespace

TEST_F(Backup, BlockCommandsRoundTripThroughABase64FileNamedAfterTheMac) {
    for (const auto& c : BLOCK_CASES) {
        SCOPED_TRACE(c.command);
        ProgrammerFixture f;
        // Start and size come from the programmer's own table, so this test holds for any layout;
        // other tests spell the addresses out.
        const std::uint32_t start = f.programmer->partitions().start(c.partition);
        const std::uint32_t size = f.programmer->partitions().size(c.partition);
        const Bytes original = pattern(size, 3);
        fill_flash(f, c.partition, original);
        const std::string name = std::string("240AC4000001") + c.suffix;

        f.console.swallow();
        c.run(*f.programmer, f.console, block_options(std::nullopt, false));
        EXPECT_EQ(f.out.str(), c.saved + name + "\n");
        // One line, one line feed; each started group of three bytes gives four characters.
        const std::string text = file_text(name);
        EXPECT_EQ(text, updater::base64_encode(original) + "\n");
        // For the 4096 bytes of config this is (4096 + 2) / 3 = 1366 groups, 5464 characters and
        // the line feed, 5465 in all.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4 + 1);

        // Clears the partition, so the original bytes can only come back from the file.
        std::fill(f.fake.flash.begin() + start, f.fake.flash.begin() + start + size, 0x00);
        f.out.str("");
        f.console.swallow();
        c.run(*f.programmer, f.console, block_options(std::nullopt, true));
        EXPECT_EQ(f.out.str(), c.restored + name + "\n");
        EXPECT_EQ(flash_range(f, start, size), original);
        // The whole list of writes is compared: one write that covers the partition exactly, and
        // none elsewhere.
        EXPECT_EQ(f.fake.calls_starting("write"),
                  std::vector<std::string>{fmt::format("write 0x{:x} {}", start, size)});
    }
}

TEST_F(Backup, CopyRoundTripsARawImageAndSwitchesTheLinkBackToFullSpeed) {
    ProgrammerFixture f;
    const Bytes original = pattern(0x1000, 9);
    fill_flash(f, "otadata", original);

    f.console.swallow();
    run_copy(*f.programmer, f.console, copy_options("otadata", std::nullopt, false));
    EXPECT_EQ(file_bytes("240AC4000001-otadata.bin"), original);
    // Exactly two switches are expected: down to 230400, then back to 921600, the speed the
    // fixture sets by default.
    EXPECT_EQ(f.fake.baud_changes, (std::vector<std::uint32_t>{230400, 921600}));
    EXPECT_EQ(f.programmer->current_baudrate(), 921600u);

    // The range is written out as 0x190000 to 0x191000, so this also pins where otadata lies and
    // that it is 0x1000 bytes long.
    std::fill(f.fake.flash.begin() + 0x190000, f.fake.flash.begin() + 0x191000, 0x00);
    run_copy(*f.programmer, f.console, copy_options("otadata", std::nullopt, true));
    EXPECT_EQ(flash_range(f, 0x190000, 0x1000), original);
}

TEST_F(Backup, CopyAllReadsTheModulesFlashSizeNotTheTables) {
    ProgrammerFixture f;
    f.console.set_quiet(true);
    run_copy(*f.programmer, f.console, copy_options("all", "all.bin", false));
    // 4194304 is 4 * 1024 * 1024, the size the fixture's fake detects by default. The partition
    // table goes further, with fs1 starting at 0x400000, so a read sized by the table would run
    // past the end of this module.
    EXPECT_EQ(f.fake.calls_starting("read"),
              std::vector<std::string>{"read 0x0 4194304 0x00000000"});
    EXPECT_EQ(fs::file_size("all.bin"), 4194304u);
}

TEST_F(Backup, CopyRestoreFillsAShortFileWithErasedBytesAndCutsALongOne) {
    struct Case {
        std::size_t file_size;
        std::string summary_size;
    };
    // The two sizes lie on either side of the partition's 4096 bytes: 100 leaves 3996 bytes to
    // fill, 5000 has 904 too many.
    for (const Case& c : {Case{100, "100 bytes"}, Case{5000, "4 KiB"}}) {
        SCOPED_TRACE(c.file_size);
        ProgrammerFixture f;
        // Zeros make the 0xFF fill visible, and make a write beyond the partition show at
        // 0x191000.
        std::fill(f.fake.flash.begin(), f.fake.flash.end(), 0x00);
        const Bytes image = pattern(c.file_size, 1);
        put_file("image.bin", image);

        run_copy(*f.programmer, f.console, copy_options("otadata", "image.bin", true));
        EXPECT_EQ(f.fake.calls_starting("write"), std::vector<std::string>{"write 0x190000 4096"});
        // Gives 100 for the short file and 4096 for the long one. The resize below then adds 3996
        // bytes of 0xFF in the first case and nothing in the second.
        const std::size_t used = std::min<std::size_t>(c.file_size, 4096);
        Bytes expected(image.begin(), image.begin() + used);
        expected.resize(4096, 0xFF);
        EXPECT_EQ(flash_range(f, 0x190000, 4096), expected);
        EXPECT_EQ(f.fake.flash[0x191000], 0x00) << "nothing written past the partition";
        // The summary counts the bytes taken from the file, not the filled range.
        EXPECT_THAT(f.out.str(),
                    ::testing::StartsWith("Wrote " + c.summary_size + " from image.bin in "));
    }
}

TEST_F(Backup, CopySummaryLinesShowBytesAddressTimeAndRate) {
    // A clock that advances two seconds between the two readings of each command.
    auto stepping_clock = [] {
        // The time is held through a shared_ptr, so copies of the returned function advance one
        // common clock. The first call gives the starting time and the second a time two seconds
        // later. Each command gets a clock of its own.
        auto t = std::make_shared<std::chrono::steady_clock::time_point>();
        return [t] {
            auto now = *t;
            *t += std::chrono::seconds(2);
            return now;
        };
    };
    ProgrammerFixture f;
    f.console.swallow();
    CopyOptions backup = copy_options("otadata", "ota.bin", false);
    backup.now = stepping_clock();
    run_copy(*f.programmer, f.console, backup);
    // 4096 bytes are 32768 bits; over 2 seconds that is 16384 bit/s, shown as 16.4 kbit/s.
    EXPECT_EQ(f.out.str(),
              "\rRead 4096 bytes at 0x190000 in 2.0 seconds (16.4 kbit/s)...\n"
              "Partition saved to ota.bin\n");

    f.out.str("");
    f.console.swallow();
    put_file("short.bin", pattern(1000, 0));
    CopyOptions restore = copy_options("otadata", "short.bin", true);
    restore.now = stepping_clock();
    run_copy(*f.programmer, f.console, restore);
    // The rate also counts only the file's bytes: 1000 * 8 / 2 = 4000 bit/s. Counting the filled
    // 4096 bytes would give 16.4 again.
    EXPECT_EQ(f.out.str(), "Wrote 1000 bytes from short.bin in 2 seconds (4.0 kbit/s)...\n");

    // A read too quick to measure still gets a rate: the time counts as one millisecond.
    f.out.str("");
    // Every reading is the same, so the measured time is zero. Taken as 0.001 seconds, 32768 bits
    // give 32768.0 kbit/s, and there is no division by zero.
    backup.now = [] { return std::chrono::steady_clock::time_point{}; };
    run_copy(*f.programmer, f.console, backup);
    EXPECT_THAT(
        f.out.str(),
        ::testing::StartsWith("\rRead 4096 bytes at 0x190000 in 0.0 seconds (32768.0 kbit/s)..."));
}

TEST_F(Backup, CopyReportsItsReadAndWriteAndLeavesOutTheSummaryWhenQuiet) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        ProgrammerFixture f;
        f.console.set_quiet(quiet);
        CopyOptions o = copy_options("config", "config.bin", false);
        f.console.swallow();
        run_copy(*f.programmer, f.console, o);
        // Reuses the same options, so the restore takes the config.bin that the backup has just
        // written.
        o.restore = true;
        run_copy(*f.programmer, f.console, o);

        // The reporter must see the same operations with and without quiet: quiet silences the
        // console, not the progress reports.
        EXPECT_EQ(f.reporter.starting("begin"),
                  (std::vector<std::string>{"begin read config 4096",
                                            // the restore saves the block before it writes
                                            "begin read config 4096", "begin write config 4096"}));
        // The write ends with its full count, 4096 of 4096 bytes, and names the block's address
        // padded to eight digits.
        EXPECT_THAT(f.reporter.events,
                    ::testing::Contains("advance 4096 Writing at 0x003ff000... (100 %)"));
        if (quiet) {
            EXPECT_EQ(f.out.str(), "");
        }
    }
}

TEST_F(Backup, DashIsStandardOutputOnlyForBlockBackups) {
    ProgrammerFixture f;
    const Bytes block = pattern(4096, 5);
    fill_flash(f, "config", block);

    // Under -q the line is still printed, and nothing else.
    f.console.swallow();
    f.console.set_quiet(true);
    run_cb(*f.programmer, f.console, block_options("-", false));
    // Standard output is swallowed again after the line: what is printed later (the flasher
    // library's reset line) must not join the backup.
    f.console.println("Hard resetting via RTS pin...");
    // Exact equality covers both sides: the base64 line is there although the console is quiet,
    // and the reset line printed afterwards is not.
    EXPECT_EQ(f.out.str(), updater::base64_encode(block) + "\n");
    EXPECT_FALSE(fs::exists("-"));

    // A restore reads a file called "-".
    const Bytes other = pattern(4096, 77);
    // These bytes differ from the block already in the flash, so a match after the restore proves
    // that the file was read.
    put_file("-", updater::base64_encode(other) + "\n");
    f.console.set_quiet(true);
    run_cb(*f.programmer, f.console, block_options("-", true));
    EXPECT_EQ(flash_range(f, 0x3FF000, 4096), other);

    // So does a copy backup, which writes a file called "-".
    f.console.set_quiet(true);
    run_copy(*f.programmer, f.console, copy_options("config", "-", false));
    // The flash now holds `other`, and the file must be its raw 4096 bytes, with nothing left of
    // the longer base64 text that stood there.
    EXPECT_EQ(file_bytes("-"), other);
}

// A raw image that holds the configuration block follows the block's rules: while the block
// is damaged, `copy -p config` and `copy -p all` leave an existing file as it is and write a
// new one with a warning; for `copy`, "-" is a file like any other.
TEST_F(Backup, ACopyHoldingADamagedBlockNeverReplacesAnExistingFile) {
    // The change begun below is never finished. The tests of this process otherwise share one
    // journal, so this one keeps its entry in its own folder, and declares the variable before the
    // fixture so that it outlives it.
    testing_support::ScopedEnvironment state("XDG_STATE_HOME", (dir_.path() / "state").string());
    ProgrammerFixture f;
    const Bytes old_block = pattern(4096, 5);
    fill_flash(f, "config", old_block);
    // A change of the block, cut after its first half was programmed.
    Bytes cut(4096, 0xFF);
    const Bytes new_block = pattern(4096, 9);
    // Bytes 0 to 2047 are new and 2048 to 4095 stay 0xFF, the value of erased flash.
    std::copy_n(new_block.begin(), 2048, cut.begin());
    // The change is begun while the flash still holds the old block; only then is the cut block
    // put in its place. Without the recorded change the cases below would not test what they
    // claim, hence ASSERT.
    ASSERT_TRUE(
        updater::begin_block_change(*f.programmer, old_block, {}, {"wifi", new_block, false}));
    fill_flash(f, "config", cut);

    struct Case {
        const char* partition;
        const char* file;
        bool exists;
    };
    // Both partitions and both kinds of name appear with and without an existing file. `exists`
    // decides the outcome: true must end in a Failure, false in a written file and a warning.
    const Case cases[] = {
        {"config", "good.bin", true}, {"all", "good.bin", true}, {"config", "-", true},
        {"config", "new.bin", false}, {"all", "new.bin", false}, {"config", "-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.partition) + " to " + c.file +
                     (c.exists ? " (there)" : " (new)"));
        // Removing a file that is not there is no error, so every case starts clean whatever the
        // one before it left.
        fs::remove(c.file);
        if (c.exists) {
            put_file(c.file, std::string("the good backup"));
        }
        // The fixture serves all cases, so an earlier warning has to go or it could satisfy the
        // check for this one.
        f.err.str("");
        if (c.exists) {
            try {
                run_copy(*f.programmer, f.console, copy_options(c.partition, c.file, false));
                // ADD_FAILURE records the problem and lets the remaining cases run, where FAIL
                // would leave the test.
                ADD_FAILURE() << "replaced";
            } catch (const updater::Failure& e) {
                EXPECT_THAT(e.what(), testing::StartsWith(std::string("Not overwriting ") + c.file +
                                                          ": the configuration block "
                                                          "looks damaged"));
            }
            EXPECT_EQ(file_text(c.file), "the good backup");
            continue;
        }
        run_copy(*f.programmer, f.console, copy_options(c.partition, c.file, false));
        EXPECT_THAT(f.err.str(),
                    testing::HasSubstr(std::string("Warning: the backup in ") + c.file +
                                       " holds the damaged configuration block"));
        const Bytes written = file_bytes(c.file);
        // In an image of the whole flash the block is the last sector, 0x3FF000 to 0x400000; an
        // image of config alone starts with it.
        const std::size_t at = std::string(c.partition) == "all" ? 0x3FF000 : 0;
        // Has to hold before the iterators below are formed, since they would otherwise point past
        // the end of a short file.
        ASSERT_GE(written.size(), at + 4096);
        // The copy holds the damaged bytes as they are in the flash, not the old or the new block
        // from the recorded change.
        EXPECT_EQ(Bytes(written.begin() + at, written.begin() + at + 4096), cut);
    }
    // Other partitions do not hold the block: they are copied as always.
    put_file("nvs.bin", std::string("an older copy"));
    run_copy(*f.programmer, f.console, copy_options("nvs", "nvs.bin", false));
    EXPECT_EQ(file_bytes("nvs.bin").size(), 0x7000u);
}

TEST_F(Backup, BlockRestoreWritesOnlyTheDecodedBytes) {
    struct Case {
        std::string name;
        std::string text;
        std::size_t written;
    };
    const Bytes hundred = pattern(100, 11);
    // The one-line form broken into 76-character lines with CR LF, as mail tools do.
    std::string wrapped;
    const std::string line = updater::base64_encode(pattern(4096, 13));
    // The 5464 characters make 71 full lines and a last one of 68, for which substr returns just
    // what is left.
    for (std::size_t i = 0; i < line.size(); i += 76)
        wrapped += line.substr(i, 76) + "\r\n";

    for (const Case& c : {Case{"short", updater::base64_encode(hundred) + "\n", 100},
                          Case{"wrapped", wrapped, 4096}}) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        // Zeros differ from the 0xFF of erased flash, so a fill after the decoded bytes would be
        // seen.
        fill_flash(f, "config", Bytes(4096, 0x00));
        put_file("in.cb", c.text);
        f.console.set_quiet(true);
        run_cb(*f.programmer, f.console, block_options("in.cb", true));
        // The flasher gets the whole sector: the programmer reads the bytes the restore keeps.
        EXPECT_EQ(f.fake.calls_starting("write"), std::vector<std::string>{"write 0x3ff000 4096"});
        const Bytes decoded = updater::base64_decode(c.text);
        // For the short file this compares 100 bytes here and the 3996 kept bytes below. For the
        // wrapped one the second range is empty on both sides.
        EXPECT_EQ(flash_range(f, 0x3FF000, c.written),
                  Bytes(decoded.begin(), decoded.begin() + c.written));
        // The rest of the block keeps what it held: no fill is written after the bytes.
        EXPECT_EQ(flash_range(f, 0x3FF000 + c.written, 4096 - c.written),
                  Bytes(4096 - c.written, 0x00));
    }
}

TEST_F(Backup, RestoreErrorsWriteNothingToTheModule) {
    // The line feed is not counted as data: QUJD and the lone Q make the 5 characters named in the
    // message.
    put_file("bad.cb", "QUJD\nQ");  // one character more than a multiple of four
    // A backup of something larger than the block: written cut, it would be garbage.
    put_file("long.cb", updater::base64_encode(pattern(4097, 12)) + "\n");
    // 0x7000 is 28672, so the file decodes to the 28675 bytes that the message reports.
    put_file("long.nvs", updater::base64_encode(pattern(0x7000 + 3, 12)) + "\n");
    put_file("empty.bin", "");
    struct Case {
        std::string name;
        std::function<void(ProgrammerFixture&)> run;
        // True when the file's content is at fault and InputError is expected, false when the file
        // cannot be opened and another Failure is.
        bool input_error;
        std::string message;
    };
    const Case cases[] = {
        {"bad base64",
         [](ProgrammerFixture& f) {
             run_cb(*f.programmer, f.console, block_options("bad.cb", true));
         },
         true, "Cannot restore from bad.cb: Invalid base64 text: 5 data characters"},
        {"more bytes than the block",
         [](ProgrammerFixture& f) {
             run_cb(*f.programmer, f.console, block_options("long.cb", true));
         },
         true,
         "Cannot restore from long.cb: it holds 4097 bytes, more than config holds (4096 "
         "bytes), so it is no backup of it; nothing was written"},
        {"more bytes than the NVS",
         [](ProgrammerFixture& f) {
             run_nvs(*f.programmer, f.console, block_options("long.nvs", true));
         },
         true, "Cannot restore from long.nvs: it holds 28675 bytes, more than nvs holds"},
        {"an empty image",
         [](ProgrammerFixture& f) {
             run_copy(*f.programmer, f.console, copy_options("nvs", "empty.bin", true));
         },
         true, "Cannot restore from empty.bin: the file is empty; nothing was written"},
        {"missing base64 file",
         [](ProgrammerFixture& f) {
             run_nvs(*f.programmer, f.console, block_options("absent.nvs", true));
         },
         false, "Cannot open absent.nvs: " + testing_support::missing_file_reason()},
        {"missing image",
         [](ProgrammerFixture& f) {
             run_copy(*f.programmer, f.console, copy_options("nvs", "absent.bin", true));
         },
         false, "Cannot open absent.bin: " + testing_support::missing_file_reason()},
        {"default name not present",
         [](ProgrammerFixture& f) {
             run_ota(*f.programmer, f.console, block_options(std::nullopt, true));
         },
         false, "Cannot open 240AC4000001.ota: " + testing_support::missing_file_reason()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        f.console.swallow();
        // The type of the exception is checked as well as its text: each handler compares itself
        // with `input_error`, so the right message in the wrong type still fails.
        try {
            c.run(f);
            ADD_FAILURE() << "no error";
        } catch (const updater::InputError& e) {
            EXPECT_TRUE(c.input_error);
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        } catch (const updater::Failure& e) {
            EXPECT_FALSE(c.input_error);
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        }
        // Checked after the handlers, so it holds for every kind of failure: no write reached the
        // loader and no success line was printed.
        EXPECT_TRUE(f.fake.calls_starting("write").empty());
        EXPECT_EQ(f.out.str(), "");
    }
}

TEST_F(Backup, RestoringFs1OnA4MbModuleFailsAtOnceAsNotFitting) {
    ProgrammerFixture f;
    // The content is only 1000 bytes; it is the place that does not fit. fs1 starts at 0x400000,
    // the first address past a 4 MB flash.
    put_file("fs1.bin", pattern(1000, 0));
    try {
        run_copy(*f.programmer, f.console, copy_options("fs1", "fs1.bin", true));
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_STREQ(e.what(),
                     "Content at offset 0x400000 does not fit available flash size of 4MB");
    }
    // The fake records the attempt that failed. A second entry would mean that the restore had
    // tried again.
    EXPECT_EQ(f.fake.calls_starting("write").size(), 1u);
}

TEST_F(Backup, BackupFilesAreOwnerOnlyAndReplaceAnOlderFileWhole) {
    ProgrammerFixture f;
    // New files would now be open to everyone, so the owner-only rights checked below must come
    // from the backup code and not from the system's defaults.
    const testing_support::OpenNewFiles open_new_files(dir_.path());
    // The new text has 5465 characters, so an overwrite in place without cutting the file would
    // leave some of the 20000 behind.
    put_file("240AC4000001.cb", std::string(20000, 'x'));  // longer than the new contents
    // A backup that kept the rights of the file it replaces would fail the owner-only check.
    testing_support::share_file("240AC4000001.cb");
    f.console.set_quiet(true);
    run_cb(*f.programmer, f.console, block_options(std::nullopt, false));
    f.console.set_quiet(true);
    run_copy(*f.programmer, f.console, copy_options("nvs", std::nullopt, false));

    for (const char* name : {"240AC4000001.cb", "240AC4000001-nvs.bin"}) {
        EXPECT_TRUE(testing_support::owner_only(name));
    }
    // The test puts nothing into the flash, so config is expected as erased bytes, all 0xFF.
    EXPECT_EQ(file_text("240AC4000001.cb"), updater::base64_encode(Bytes(4096, 0xFF)) + "\n");
    EXPECT_EQ(fs::file_size("240AC4000001-nvs.bin"), 0x7000u);
    EXPECT_EQ(other_entries("240AC4000001.cb"), std::vector<std::string>{"240AC4000001-nvs.bin"})
        << "no temporary file left";
}

TEST_F(Backup, AFailedReadOrWriteLeavesAnExistingBackupUntouched) {
    struct Case {
        std::string name;
        std::function<void(ProgrammerFixture&, const std::string&)> run;
    };
    const Case cases[] = {
        {"cb",
         [](ProgrammerFixture& f, const std::string& file) {
             run_cb(*f.programmer, f.console, block_options(file, false));
         }},
        {"copy",
         [](ProgrammerFixture& f, const std::string& file) {
             run_copy(*f.programmer, f.console, copy_options("config", file, false));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        put_file("good", std::string("good backup"));
        // Makes the fake's read fail with this message, so the command stops before it has any
        // data for the file.
        f.fake.failures["read"] = {"Timed out waiting for the response to READ_FLASH"};
        EXPECT_THROW(c.run(f, "good"), esp::FlasherError);
        EXPECT_EQ(file_text("good"), "good backup");
        // An empty list means that no temporary file stayed beside the old backup either.
        EXPECT_EQ(other_entries("good"), std::vector<std::string>{});
    }

    // A folder that cannot take the file: the failure names it and nothing is left behind.
    ProgrammerFixture f;
    try {
        run_cb(*f.programmer, f.console, block_options("no-such-folder/x.cb", false));
        FAIL() << "no failure";
    } catch (const updater::Failure& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("no-such-folder/x.cb"));
    }
    // "good" is still there from the loop above; nothing else may be, including the folder that
    // was missing.
    EXPECT_EQ(other_entries("good"), std::vector<std::string>{});
}

// The backup and restore commands (copy, cb, nvs, ota) of the built updater against esp32sim:
// what the backup files hold, that a restore brings the flash back byte for byte, and that a bad
// or missing file writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/module_sim.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the built updater as a separate process against a simulated module and judges each run by
// its exit status, its output, the backup files and the module's flash. A Module starts the
// simulator and then writes known patterns straight into the flash image; the test keeps a copy of
// that image, runs a command and compares the image again. Comparing the whole image also shows a
// write outside the intended range. Tests that run the updater more than once on the same module
// call reset_to_loader between the runs, because a successful run ends by resetting the module out
// of programming mode.
const std::string kMode = "Running in FTDI mode\n";
// Printed by the flasher library when the module leaves programming mode; it shows only when the
// handler has given standard output back.
const std::string kReset = "Hard resetting via RTS pin...\n";

// 0x7000 is 28672 bytes or 28 KiB, the figures that the copy tests expect in the updater's output.
constexpr std::size_t kNvsStart = 0x9000, kNvsSize = 0x7000;
constexpr std::size_t kOtaStart = 0x190000, kOtaSize = 0x1000;
// The last 4 KiB of a 4 MB flash: 0x3FF000 + 0x1000 is 0x400000, the end of the image.
constexpr std::size_t kConfigStart = 0x3FF000, kConfigSize = 0x1000;

// Changes the image behind the updater's back. The range must lie inside the image, since a write
// past the end would make the file longer. The stream closes on return, so the bytes are in the
// file before the next run or comparison.
void put_flash(const e2e::ModuleSim& sim, std::size_t offset, const Bytes& bytes) {
    // Opening for both reading and writing keeps the present contents; with std::ios::out alone
    // the file would be cut to nothing and the other ranges lost.
    std::fstream file(sim.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes from offset up to, but not including, offset + size. Nothing is checked here,
// so the caller must keep offset + size within data.
Bytes slice(const Bytes& data, std::size_t offset, std::size_t size) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// Bytes that differ from their neighbours and from one range to the next.
Bytes pattern(std::size_t size, unsigned seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // With seed 1 the bytes start 17, 148; with seed 2 they start at 34. The i >> 8 term adds
        // one for each 256 bytes, so byte 256 is 18 where byte 0 is 17. Without it the pattern
        // would repeat every 256 bytes, and data moved by a whole page would go unnoticed.
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    }
    return out;
}

using e2e::base64;

// Takes the bytes over one for one, so line ends and NULs count in a comparison.
std::string text_of(const fs::path& path) {
    auto bytes = e2e::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// Replaces any earlier contents. The unnamed stream closes at the end of the statement, so the
// file is complete before the updater starts.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the permission bits: a regular file's 0100600 gives 0600. The structure starts as
// zeros, so a missing file yields 0 and fails a check for 0600.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A 4 MB module (zero-filled) whose nvs, otadata and config ranges hold distinct patterns.
struct Module {
    e2e::ModuleSim sim;
    // The simulator has to exist before its image can be patterned, hence the writes in the body.
    // `extra` goes on to the simulator as further options, such as --fault or --mac.
    explicit Module(std::vector<std::string> extra = {}) : sim("4MB", std::move(extra)) {
        put_flash(sim, kNvsStart, pattern(kNvsSize, 1));
        put_flash(sim, kOtaStart, pattern(kOtaSize, 2));
        put_flash(sim, kConfigStart, pattern(kConfigSize, 3));
    }
    // Only builds a path in the simulator's folder; the test or the updater creates the file.
    fs::path file(const std::string& name) const { return sim.dir() / name; }

    // Runs the updater with its working folder in `cwd`, for the default file names.
    e2e::Outcome updater_in(const fs::path& cwd, std::vector<std::string> args) const {
        // The shell takes the first word after the script as $0, here the folder, and the rest as
        // "$@", here the updater and its arguments. Paths therefore need no quoting of their own.
        // If cd fails the updater does not run, and exec makes the updater's exit status the one
        // that the test sees.
        std::vector<std::string> sh = {
            "-c",      "cd \"$0\" && exec \"$@\"", cwd.string(), UPDATER_BINARY, "--ftdi", "-p",
            sim.port()};
        // The words land after the port, so options for the whole program, such as -q, must stand
        // before the command in `args`.
        sh.insert(sh.end(), args.begin(), args.end());
        return e2e::run_program("/bin/sh", sh, {{"XDG_STATE_HOME", e2e::test_state_home()}});
    }
};

// One row for each command that saves a block as base64. `saved` and `restored` hold the message
// up to the file name, which the test appends.
struct BlockCase {
    const char* command;
    std::size_t start, size;
    const char* saved;
    const char* restored;
};

const BlockCase kBlocks[] = {
    {"cb", kConfigStart, kConfigSize, "Config block saved to ", "Config block restored from "},
    {"nvs", kNvsStart, kNvsSize, "NVS partition saved to ", "NVS partition restored from "},
    {"ota", kOtaStart, kOtaSize, "OTA block saved to ", "OTA block restored from "},
};

// Each command gets a new module, so no row depends on what an earlier one left in the flash.
TEST(BackupOnModule, BlockBackupIsOneBase64LineAndRestoresTheRange) {
    for (const BlockCase& c : kBlocks) {
        SCOPED_TRACE(c.command);
        Module module;
        const Bytes original = module.sim.flash();
        const fs::path file = module.file(std::string("backup.") + c.command);

        auto saved = module.sim.updater({c.command, "-f", file.string()});
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.out, kMode + c.saved + file.string() + "\n" + kReset);
        // 4096 bytes make 1366 groups of four characters, so the cb and ota files hold 5464
        // characters and one line end. Wrapped lines would fail this comparison.
        EXPECT_EQ(text_of(file), base64(slice(original, c.start, c.size)) + "\n");
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_TRUE(module.sim.flash() == original) << "a backup changed the flash";

        // Spoil the range, then restore it.
        module.sim.reset_to_loader();
        // The patterns are not all zero, so a restore that reports success without writing cannot
        // pass the comparison below.
        put_flash(module.sim, c.start, Bytes(c.size, 0x00));
        auto restored = module.sim.updater({c.command, "-r", "-f", file.string()});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(restored.out, kMode + c.restored + file.string() + "\n" + kReset);
        EXPECT_TRUE(module.sim.flash() == original) << "the restore did not bring the flash back";
    }
}

// Unlike the block commands, copy saves the raw bytes, so the file is compared with the flash
// range directly and not with its base64 form.
TEST(BackupOnModule, CopyBackupAndRestoreOfAPartition) {
    Module module;
    const Bytes original = module.sim.flash();
    const fs::path file = module.file("nvs.bin");

    auto saved = module.sim.updater({"copy", "-p", "nvs", "-f", file.string()});
    EXPECT_EQ(saved.status, 0) << saved.err;
    // The expression must match the whole output; only the time and the rate may vary. The notices
    // and the path go in unescaped, so their dots match any character, and the path must not hold
    // other characters special to a regular expression.
    EXPECT_THAT(saved.out, MatchesRegex(kMode +
                                        "\rRead 28672 bytes at 0x9000 in [0-9]+\\.[0-9] seconds "
                                        "\\([0-9]+\\.[0-9] kbit/s\\)\\.\\.\\.\n"
                                        "Partition saved to " +
                                        file.string() + "\n" + kReset));
    EXPECT_TRUE(e2e::read_file(file) == slice(original, kNvsStart, kNvsSize));
    EXPECT_EQ(mode_of(file), 0600u);

    module.sim.reset_to_loader();
    put_flash(module.sim, kNvsStart, Bytes(kNvsSize, 0x00));
    auto restored = module.sim.updater({"copy", "-r", "-p", "nvs", "-f", file.string()});
    EXPECT_EQ(restored.status, 0) << restored.err;
    // Only the start is compared because the elapsed time follows. 28 KiB is 28672 / 1024.
    EXPECT_THAT(restored.out, StartsWith(kMode + "Wrote 28 KiB from " + file.string() + " in "));
    EXPECT_TRUE(module.sim.flash() == original) << "the restore did not bring the flash back";
}

TEST(BackupOnModule, CopyAllReadsTheWholeFlashOfTheModule) {
    Module module;
    const Bytes original = module.sim.flash();
    const fs::path file = module.file("all.bin");
    auto saved = module.sim.updater({"-q", "copy", "-p", "all", "-f", file.string()},
                                    std::chrono::seconds(120));
    EXPECT_EQ(saved.status, 0) << saved.err;
    // The handler gives standard output back also under -q, before the module is reset.
    EXPECT_EQ(saved.out, kReset);
    const Bytes copied = e2e::read_file(file);
    // 4 MiB is 4194304 bytes. The separate size check tells a short read apart from wrong
    // contents.
    EXPECT_EQ(copied.size(), 4 * e2e::MiB);
    EXPECT_TRUE(copied == original);
}

TEST(BackupOnModule, CopyRestoreFillsAShortFileAndCutsALongOne) {
    struct Case {
        const char* name;
        std::size_t file_size;
        const char* summary;
    };
    // The short file covers 100 of the 28672 bytes, leaving 28572 to be filled. The long one has
    // 33672 bytes, of which the last 5000 must not reach the flash after nvs.
    for (const Case& c : {Case{"short", 100, "Wrote 100 bytes from "},
                          Case{"long", kNvsSize + 5000, "Wrote 28 KiB from "}}) {
        SCOPED_TRACE(c.name);
        Module module;
        Bytes expected = module.sim.flash();
        // Seed 9 differs from the module's own nvs pattern at every offset, so old bytes left in
        // place cannot pass for restored ones.
        const Bytes image = pattern(c.file_size, 9);
        const fs::path file = module.file("image.bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));

        auto restored = module.sim.updater({"copy", "-r", "-p", "nvs", "-f", file.string()});
        EXPECT_EQ(restored.status, 0) << restored.err;
        // The summary counts the bytes taken from the file, not the filled range.
        EXPECT_THAT(restored.out, StartsWith(kMode + c.summary + file.string() + " in "));

        for (std::size_t i = 0; i < kNvsSize; ++i) {
            // For the short file, offset 99 still comes from the file and offset 100 is 0xFF. For
            // the long file the loop ends at offset 28671, so everything behind nvs keeps its
            // original value in `expected`.
            expected[kNvsStart + i] = i < image.size() ? image[i] : 0xFF;
        }
        EXPECT_TRUE(module.sim.flash() == expected) << "nvs is not the file's bytes then 0xFF";
    }
}

// `-f -` puts the backup on standard output, also under -q, and nothing else: the mode notice,
// the -v connection lines and the reset line go to standard error, so that `cb -f - > file`
// makes a file that `cb -r` restores.
TEST(BackupOnModule, BlockBackupToStandardOutputHoldsOnlyTheBase64Line) {
    struct Case {
        std::vector<std::string> args;
        std::size_t start, size;
    };
    for (const Case& c : {Case{{"-q", "cb", "-f", "-"}, kConfigStart, kConfigSize},
                          Case{{"-v", "cb", "-f", "-"}, kConfigStart, kConfigSize},
                          Case{{"nvs", "-f", "-"}, kNvsStart, kNvsSize}}) {
        // Needs at least two words in each row; the nvs row, without a leading option, is traced
        // as "nvs -f".
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Module module;
        const Bytes original = module.sim.flash();
        // The run starts in an empty folder, so a file called "-" or one with the default name
        // would show up in the last check.
        const fs::path cwd = module.file("work");
        fs::create_directory(cwd);
        auto saved = module.updater_in(cwd, c.args);
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.out, base64(slice(original, c.start, c.size)) + "\n");
        // -q silences the mode notice, so only the rows without it can look for the notice on
        // standard error.
        if (c.args[0] != "-q") {
            EXPECT_THAT(saved.err, HasSubstr(kMode));
        }
        EXPECT_TRUE(fs::is_empty(cwd)) << "no file is made for -f -";
    }
}

TEST(BackupOnModule, RestoreSkipsLineBreaksAndKeepsTheRestOfTheBlock) {
    // 100 bytes in 76-character lines: the first 100 bytes of the block change, the rest stays.
    Module module;
    Bytes expected = module.sim.flash();
    const Bytes head = pattern(100, 7);
    // 100 bytes give 34 groups, 136 characters, which the loop below cuts into lines of 76 and 60.
    // The second line ends in fill characters, since 100 is one more than a multiple of three.
    const std::string text = base64(head);
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); i += 76) {
        wrapped += text.substr(i, 76) + "\n";
    }
    // Guards the test itself: with 76 characters or fewer there would be no line break inside the
    // text to skip.
    ASSERT_GT(text.size(), 76u);
    const fs::path file = module.file("head.cb");
    write_text(file, wrapped);

    auto restored = module.sim.updater({"-q", "cb", "-r", "-f", file.string()});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out, "");
    // Only these 100 bytes may differ from the original image; the other 3996 bytes of the block
    // must survive the restore.
    std::copy(head.begin(), head.end(), expected.begin() + kConfigStart);
    EXPECT_TRUE(module.sim.flash() == expected);
}

TEST(BackupOnModule, BadOrMissingRestoreFilesWriteNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "FILE" stands for the prepared file
        std::string contents;           // empty: the file is not created
        int status;
        std::string err_prefix;
    };
    // The first row has 13 base64 characters, three full groups and one left over, and counts as
    // bad input with status 2. A file that cannot be opened ends with status 1. /dev/zero has no
    // end, so the run can finish only because reading stops at the limit of 1048576 bytes.
    const std::vector<Case> cases = {
        {"bad base64", {"cb", "-r", "-f", "FILE"}, "QUJDRUZH\nQUJDR\n", 2, ""},
        {"missing cb file", {"nvs", "-r", "-f", "FILE"}, "", 1, "Exception: "},
        {"missing copy file", {"copy", "-r", "-p", "otadata", "-f", "FILE"}, "", 1, "Exception: "},
        {"endless cb file",
         {"cb", "-r", "-f", "/dev/zero"},
         "",
         1,
         "Exception: /dev/zero is too large for a backup of config (more than 1048576 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module module;
        const Bytes original = module.sim.flash();
        const fs::path file = module.file("restore.in");
        if (!c.contents.empty())
            write_text(file, c.contents);
        std::vector<std::string> args = c.args;
        // Swaps only words that are exactly "FILE"; the row naming /dev/zero passes through
        // unchanged.
        std::replace(args.begin(), args.end(), std::string("FILE"), file.string());
        auto outcome = module.sim.updater(args);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_THAT(outcome.err, StartsWith(c.err_prefix));
        EXPECT_FALSE(outcome.err.empty());
        // The mode notice stands alone: neither a restore message nor the reset line may follow
        // it.
        EXPECT_EQ(outcome.out, kMode);
        EXPECT_TRUE(module.sim.flash() == original) << "the flash changed";
    }
}

// fs1 starts at 0x400000, the first address after a 4 MB flash, whose last byte is at 0x3FFFFF.
// The command log shows whether the updater refused before it asked the module to write.
TEST(BackupOnModule, RestoringFs1OnA4MBModuleFailsAtOnce) {
    // The module logs every command it receives.
    const testing_support::TempDir folder("updater-e2e-log");
    const fs::path log = folder / "module.log";
    e2e::ModuleSim sim("4MB", {"--log", log.string()});
    const Bytes original = sim.flash();
    const fs::path file = sim.dir() / "fs1.bin";
    write_text(file, std::string(4096, 'x'));

    auto outcome = sim.updater({"-d", "copy", "-r", "-p", "fs1", "-f", file.string()});
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_THAT(outcome.err,
                HasSubstr("Exception: Content at offset 0x400000 does not fit available flash "
                          "size of 4MB\n"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Exception in write")));  // no second attempt
    // Writing can begin with the compressed or the plain command, so the log must hold neither.
    EXPECT_THAT(text_of(log), Not(HasSubstr("FLASH_DEFL_BEGIN")));
    EXPECT_THAT(text_of(log), Not(HasSubstr("FLASH_BEGIN")));
    EXPECT_TRUE(sim.flash() == original);
}

TEST(BackupOnModule, AFailedReadLeavesAnOlderBackupAsItWas) {
    // The module spoils its first read reply, so the read's digest does not match.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"cb"}, std::vector<std::string>{"copy", "-p", "otadata"}}) {
        SCOPED_TRACE(args[0]);
        Module module({"--fault", "corrupt-reply:READ_FLASH:1"});
        const fs::path cwd = module.file("work");
        fs::create_directory(cwd);
        write_text(cwd / "older", "older backup\n");
        std::vector<std::string> with_file = args;
        // The name is relative, so it refers to the file in `cwd`, where updater_in starts the
        // run.
        with_file.insert(with_file.end(), {"-f", "older"});
        auto outcome = module.updater_in(cwd, with_file);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr("Exception: "));
        EXPECT_EQ(text_of(cwd / "older"), "older backup\n");
        // The folder held one entry before the run and must hold one after it; a partial file
        // beside the target would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(cwd), fs::directory_iterator()), 1)
            << "a temporary file was left behind";
    }
}

TEST(BackupOnModule, DefaultFileNamesComeFromTheWifiMac) {
    // The name is the address without its colons, 240AC412340A; the zero in each "0A" must be
    // kept.
    Module module({"--mac", "24:0A:C4:12:34:0A"});
    const Bytes original = module.sim.flash();
    const fs::path cwd = module.file("work");
    fs::create_directory(cwd);
    // An older backup readable by everybody is replaced by one for the owner only.
    write_text(cwd / "240AC412340A.ota", "old\n");
    // Sets the mode outright, because the umask decides which mode a new file gets.
    fs::permissions(cwd / "240AC412340A.ota", fs::perms(0644));

    struct Case {
        std::vector<std::string> args;
        const char* name;
    };
    for (const Case& c : {Case{{"cb"}, "240AC412340A.cb"}, Case{{"nvs"}, "240AC412340A.nvs"},
                          Case{{"ota"}, "240AC412340A.ota"},
                          Case{{"copy", "-p", "otadata"}, "240AC412340A-otadata.bin"}}) {
        SCOPED_TRACE(c.name);
        auto saved = module.updater_in(cwd, c.args);
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_THAT(saved.out, HasSubstr(std::string(" to ") + c.name + "\n"));
        EXPECT_TRUE(fs::exists(cwd / c.name));
        EXPECT_EQ(mode_of(cwd / c.name), 0600u);
        // Readies the module for the next command and, after the last row, for the first restore
        // below.
        module.sim.reset_to_loader();
    }
    EXPECT_EQ(text_of(cwd / "240AC412340A.ota"),
              base64(slice(original, kOtaStart, kOtaSize)) + "\n");

    // A restore without -f reads the file of the same name.
    put_flash(module.sim, kConfigStart, Bytes(kConfigSize, 0x00));
    // Both ranges are cleared before either restore, so the final comparison holds only if cb and
    // copy each wrote back their own range.
    put_flash(module.sim, kOtaStart, Bytes(kOtaSize, 0x00));
    auto cb = module.updater_in(cwd, {"cb", "-r"});
    EXPECT_EQ(cb.status, 0) << cb.err;
    EXPECT_EQ(cb.out, kMode + "Config block restored from 240AC412340A.cb\n" + kReset);
    module.sim.reset_to_loader();
    auto copy = module.updater_in(cwd, {"-q", "copy", "-r", "-p", "otadata"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(module.sim.flash() == original);
}

}  // namespace

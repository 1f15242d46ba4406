/*
 * Checks how the progress of long flash operations is drawn: a step's text goes to the error
 * stream, padded with blanks and followed by as many backspaces as it has characters, so that the
 * next step overwrites it. The tests drive a ConsoleReporter through begin, advance and finish and
 * compare the captured streams character by character. Others check which style a parsed command
 * line leads to, which notes reach standard output, and how a backup read turns byte counts into
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/progress.h"
#include "engine/command_registry.h"
#include "engine/commands/backup_commands.h"

namespace {

using updater::Phase;
using updater::ProgressStyle;

// out and err are declared before console, so they exist when it is built on them and are
// destroyed after it. Keep that order.
struct Captured {
    std::ostringstream out, err;
    updater::Console console{out, err};
};

std::size_t count_of(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The parsed command line of `command` with its default options (a copy restores when asked).
updater::CommandLine command_line(const std::string& command, bool quiet, bool restore = false) {
    updater::CommandLine cl;
    // The result is dereferenced on the next line without a check, so `command` has to be a
    // registered name.
    cl.command = updater::find_command(command);
    cl.options = cl.command->make_options();
    cl.quiet = quiet;
    // The options belong to the command, so they are taken as CopyArgs for copy alone; `restore`
    // has no effect on other commands.
    if (command == "copy") {
        cl.options_as<updater::CopyArgs>().restore = restore;
    }
    return cl;
}

}  // namespace

TEST(Progress, EachStepWritesItsTextThenOneBackspacePerCharacter) {
    const std::string message = "Writing at 0x00010000... (12 %)";  // 31 characters
    struct Case {
        ProgressStyle style;
        std::string text;
    };
    // Padded gives 1 + 31 + 15 = 47 characters and EraseFs 31 + 10 = 41, followed by the same
    // number of backspaces.
    const std::vector<Case> cases = {
        {ProgressStyle::Padded, " " + message + std::string(15, ' ')},
        {ProgressStyle::EraseFs, message + std::string(10, ' ')},
    };
    for (const auto& c : cases) {
        Captured io;
        updater::ConsoleReporter reporter(io.console, c.style);
        reporter.begin(Phase::Write, "ota_0", 4096);
        reporter.advance(512, message);
        reporter.advance(0, "");         // a step without text draws nothing
        reporter.advance(512, message);  // no state between steps
        reporter.finish();
        const std::string once = c.text + std::string(c.text.size(), '\b');
        // Two drawings in a row: begin(), the step without text and finish() add nothing, and the
        // second drawing equals the first.
        EXPECT_EQ(io.err.str(), once + once);
        EXPECT_EQ(io.out.str(), "");
    }
    // Backspaces count characters, not bytes.
    EXPECT_EQ(updater::self_erasing("Größe"), "Größe\b\b\b\b\b");
}

TEST(Progress, ProgressTextsAreNeverSwallowed) {
    Captured io;
    io.console.swallow();
    updater::ConsoleReporter reporter(io.console, ProgressStyle::EraseFs);
    reporter.begin(Phase::Erase, "fs", 4096);
    reporter.advance(0, "x");
    // 1 + 10 = 11 characters, hence 11 backspaces, in spite of swallow().
    EXPECT_EQ(io.err.str(), "x" + std::string(10, ' ') + std::string(11, '\b'));
}

TEST(Progress, EachCommandHasItsStyleAndQuietHidesAllButTheFileSystemErase) {
    struct Case {
        updater::CommandLine command_line;
        ProgressStyle style;
    };
    // A copy is Padded when it restores and CopyBackup otherwise. Quiet turns flash and the plain
    // copy to None but leaves erase_fs as it is; write and cb have no style even without quiet.
    const std::vector<Case> cases = {
        {command_line("flash", false), ProgressStyle::Padded},
        {command_line("flash", true), ProgressStyle::None},
        {command_line("copy", false, true), ProgressStyle::Padded},
        {command_line("copy", false), ProgressStyle::CopyBackup},
        {command_line("copy", true), ProgressStyle::None},
        {command_line("erase_fs", false), ProgressStyle::EraseFs},
        {command_line("erase_fs", true), ProgressStyle::EraseFs},
        {command_line("write", false), ProgressStyle::None},
        {command_line("cb", false), ProgressStyle::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line.command->name);
        EXPECT_EQ(updater::progress_look(c.command_line).style, c.style);
    }
}

TEST(Progress, WithoutAStyleNothingIsDrawnAndResultsAreLeftToTheCommands) {
    Captured io;
    updater::ConsoleReporter reporter(io.console, ProgressStyle::None);
    reporter.begin(Phase::Write, "ota_0", 4096);
    reporter.advance(4096, "Writing at 0x00010000... (100 %)");
    reporter.finish();
    reporter.note({updater::NoteKind::Result, "Booting from partition: <b>ota_0</b>", {}});
    EXPECT_EQ(io.err.str(), "");
    EXPECT_EQ(io.out.str(), "");

    reporter.note({updater::NoteKind::Warning, "Warning: look", {}});
    reporter.note({updater::NoteKind::Skipped, "Skipped 0x0..0x1000: already on the module", {}});
    // The warning leaves no trace on standard output, so this is the skipped note alone, with a
    // newline added.
    EXPECT_EQ(io.out.str(), "Skipped 0x0..0x1000: already on the module\n");
}

TEST(FlashProgress, TheCopyBackupDrawsReadsAsSizePartitionAndTruncatedPercent) {
    Captured io;
    updater::ConsoleReporter reporter(io.console, ProgressStyle::CopyBackup, "otadata");
    reporter.begin(Phase::Write, "0x00001000", 4096);  // only reads are drawn
    reporter.advance(4096, "Writing at 0x00001000... (100 %)");
    reporter.finish();
    reporter.begin(Phase::Read, "otadata", 4096);
    reporter.advance(4096, "");
    reporter.finish();
    // The words take 31 characters and 15 blanks follow, which gives the 46 backspaces counted
    // below.
    const std::string text = "Read 4 KiB from otadata (100 %)" + std::string(15, ' ');
    EXPECT_EQ(io.err.str(), text + std::string(text.size(), '\b'));
    EXPECT_EQ(count_of(io.err.str(), '\b'), 46u);

    // Size and percent are cut differently: 2047 bytes are 1.999 KiB, rounded up to 2, while 49.98
    // % is truncated to 49.
    EXPECT_EQ(updater::flash_progress_text(2047, 4096, "nvs"),
              "Read 2 KiB from nvs (49 %)" + std::string(15, ' '));
}

TEST(FlashProgress, KeepsTheSizeWidthOnlyAbove1024000Bytes) {
    const std::string blanks(15, ' ');
    // 1024000 / 1024 is exactly 1000 and is printed whole; one byte more switches to two decimals.
    // The percent is truncated here too: 24.41 gives 24, and 37.5 gives 37 below.
    EXPECT_EQ(updater::flash_progress_text(1024000, 4194304, "fs1"),
              "Read 1000 KiB from fs1 (24 %)" + blanks);
    EXPECT_EQ(updater::flash_progress_text(1024001, 4194304, "fs1"),
              "Read 1000.00 KiB from fs1 (24 %)" + blanks);
    EXPECT_EQ(updater::flash_progress_text(1572864, 4194304, "fs1"),
              "Read 1.50 MiB from fs1 (37 %)" + blanks);
}

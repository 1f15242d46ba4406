/*
 * Runs the device commands on a ProgrammerFixture and checks what they leave behind: text on the
 * console streams, bytes in the fake flash, and the calls the fake recorded. The quiet setting
 * lives in two places, the options handed to the command and the console itself, so the quiet runs
 * set both before the command starts. Output gathers in the fixture's streams, so a run that needs
 * an exact text starts from a new fixture. Refused input is told apart by exception type as well
 * as by message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cli/progress.h"
#include "common/errors.h"
#include "engine/command_registry.h"
#include "engine/commands/device_commands.h"
#include "support/programmer_fixture.h"

using ::testing::HasSubstr;
using testing_support::ProgrammerFixture;
using updater::GlobalOptions;
using updater::WriteArgs;

namespace {

GlobalOptions command(bool quiet = false) {
    GlobalOptions globals;
    globals.quiet = quiet;
    return globals;
}

}  // namespace

TEST(DeviceCommands, ChipIdAndWmacRestoreOutputAndPrintEvenUnderQuiet) {
    for (bool quiet : {false, true}) {
        ProgrammerFixture f;
        // Swallowing is switched on first, so the swallowed() check below passes only if the
        // commands switched it off again.
        f.console.swallow();
        f.console.set_quiet(quiet);
        updater::chip_id_command({}, command(quiet), *f.programmer, f.console);
        updater::wmac_command({}, command(quiet), *f.programmer, f.console);
        EXPECT_EQ(f.out.str(), "ESP32-D0WD-V3 (revision v3.0)\nWMAC=240AC4000001\n");
        EXPECT_FALSE(f.console.swallowed());
    }
}

TEST(DeviceCommands, WriteDecodesBase64AndWritesTheBytesUnchanged) {
    ProgrammerFixture f;
    f.console.swallow();
    GlobalOptions cl = command();
    WriteArgs write;
    write.address = 0x3FF000;  // the configuration block gets no protection on this path
    write.contents = "aGVsbG8=";
    updater::write_command(write, cl, *f.programmer, f.console);
    EXPECT_EQ(std::string(f.fake.flash.begin() + 0x3FF000, f.fake.flash.begin() + 0x3FF005),
              "hello");
    // "aGVsbG8=" decodes to five bytes; the sixth position must still be erased, so neither fill
    // nor a terminator was written.
    EXPECT_EQ(f.fake.flash[0x3FF005], 0xFF);
    EXPECT_EQ(f.out.str(), "Board programmed successfully\n");

    ProgrammerFixture quiet;
    quiet.console.swallow();
    quiet.console.set_quiet(true);
    cl.quiet = true;
    updater::write_command(write, cl, *quiet.programmer, quiet.console);
    EXPECT_EQ(quiet.out.str(), "");
    EXPECT_EQ(quiet.fake.flash[0x3FF000], 'h');
}

TEST(DeviceCommands, WriteRejectsBadBase64AsInputErrorAndMissingOptionsAsFailures) {
    ProgrammerFixture f;
    // The strict rule of restore files: URL-safe characters are not skipped (that would write
    // shifted bytes), "=" only at the end, and something to write.
    const std::pair<const char*, const char*> refused[] = {
        {"aGVsbG8", "--contents: Invalid base64 text: the last group lacks its \"=\" fill"},
        {"-_8=", "--contents: Invalid base64 text: '-' at character 1 is not a base64 character"},
        {"AAAA_w==", "--contents: Invalid base64 text: '_' at character 5"},
        {"QQ==QUJD", "--contents: Invalid base64 text: \"=\" at character 3 stands before more"},
        {" \n", "--contents: no data to write"},
    };
    // Some of the expected texts are only the beginning of the message, hence the prefix match
    // below.
    for (const auto& [contents, message] : refused) {
        WriteArgs bad;
        bad.address = 0x1000;
        bad.contents = contents;
        try {
            updater::write_command(bad, command(), *f.programmer, f.console);
            ADD_FAILURE() << "accepted " << contents;
        } catch (const updater::InputError& e) {
            EXPECT_THAT(e.what(), testing::StartsWith(message));
        }
    }

    WriteArgs no_address;
    no_address.contents = "aGVsbG8=";
    WriteArgs no_contents;
    no_contents.address = 0x1000;
    for (const WriteArgs& write : {no_address, no_contents}) {
        try {
            updater::write_command(write, command(), *f.programmer, f.console);
            ADD_FAILURE() << "no failure";
        } catch (const updater::InputError&) {
            ADD_FAILURE() << "an input error";
        } catch (const updater::Failure& e) {
            EXPECT_THAT(e.what(), HasSubstr("The write command needs"));
        }
    }
    // The fixture was shared by all the refused calls above, so an empty list shows that each was
    // refused before a write was issued.
    EXPECT_TRUE(f.fake.calls_starting("write").empty());
}

TEST(DeviceCommands, EraseAllPrintsTheElapsedTimeUnlessQuiet) {
    ProgrammerFixture f;
    // A byte that is not 0xFF beforehand, otherwise the check after the erase would pass without
    // one.
    f.fake.flash[0x10] = 0x00;
    f.console.swallow();
    updater::erase_all_command({}, command(), *f.programmer, f.console);
    EXPECT_EQ(f.fake.flash[0x10], 0xFF);
    // The time varies from run to run, so only its form is checked; regex_match covers the whole
    // output, including the blank before the line end.
    EXPECT_TRUE(std::regex_match(f.out.str(),
                                 std::regex("Board erased successfully in [0-9.]+ seconds? \n")))
        << f.out.str();

    ProgrammerFixture quiet;
    quiet.console.set_quiet(true);
    updater::erase_all_command({}, command(true), *quiet.programmer, quiet.console);
    EXPECT_EQ(quiet.out.str(), "");
    EXPECT_EQ(quiet.fake.calls_starting("erase_flash").size(), 1u);
}

TEST(DeviceCommands, EraseFsDrawsProgressEvenUnderQuietAndPrintsItsLineWithTenBlanks) {
    for (bool quiet : {false, true}) {
        ProgrammerFixture f(4 * 1024 * 1024, 4u << 20, /*debug=*/false);
        f.console.swallow();
        f.console.set_quiet(quiet);
        updater::CommandLine cl;
        // Assigns only the GlobalOptions part of the command line; the command and its options are
        // filled in next.
        static_cast<GlobalOptions&>(cl) = command(quiet);
        cl.command = updater::find_command("erase_fs");
        cl.options = cl.command->make_options();
        const auto reporter = updater::make_console_reporter(cl, f.console);
        f.programmer->set_reporter(*reporter);
        updater::erase_fs_command({}, cl, *f.programmer, f.console);
        // 0x380000 + 0x7f000 = 0x3FF000, so the erased range ends just before the configuration
        // block.
        EXPECT_EQ(f.fake.calls_starting("erase_region"),
                  std::vector<std::string>{"erase_region 0x380000 0x7f000"});
        const std::string progress = "Erasing at 0x00380000... (100 %)" + std::string(10, ' ');
        // One backspace per character drawn, the ten blanks included, puts the cursor back where
        // the text began.
        EXPECT_EQ(f.err.str(), progress + std::string(progress.size(), '\b'));
        EXPECT_EQ(f.out.str(), quiet ? "" : "Flash file system erasure successful          \n");
    }
}

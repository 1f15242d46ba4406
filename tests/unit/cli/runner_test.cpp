/*
 * Runs whole command lines through the harness and checks the exit status, both output streams and
 * the calls that reached the fake loader. Together the tests pin down the order of a run: parse
 * the arguments, settle port and mode, connect, run the command, leave programming mode. Where a
 * run fails decides its status: 2 up to and including the connection, 1 for a command failing
 * later, 2 again when leaving fails or the input proves wrong, and 130 after an interrupt. The
 * interrupt flag lies outside the harness, so a test that sets it has to clear it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include <map>
#include <sstream>

#include "cli/front_end.h"
#include "common/interrupt.h"
#include "package/shared_package_work.h"
#include "programmer/partitions.h"
#include "runner_harness.h"
#include "support/package_builder.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"

using runner_testing::FactoryCall;
using runner_testing::RunnerHarness;
using ::testing::Contains;
using ::testing::Not;

TEST(Runner, ACommandRunsThenTheModuleLeavesProgrammingMode) {
    RunnerHarness h;
    EXPECT_EQ(h.run({"--ftdi", "-p", "COM7", "-s", "460800", "-r", "chip_id"}), 0);
    EXPECT_EQ(h.out.str(), "Running in FTDI mode\nESP32-D0WD-V3 (revision v3.0)\n");
    EXPECT_EQ(h.err.str(), "");
    ASSERT_EQ(h.factory_calls.size(), 1u);
    const FactoryCall& call = h.factory_calls[0];
    EXPECT_EQ(call.port, "COM7");
    EXPECT_EQ(call.speed, 460800u);
    EXPECT_FALSE(call.ulvaro);
    EXPECT_TRUE(call.reset);
    // The comparison is exact, so an extra call or another order fails: the module is reset first,
    // then the link is dropped.
    EXPECT_EQ(h.fake.calls, (std::vector<std::string>{"hard_reset", "disconnect"}));
}

TEST(Runner, SwallowsWhatTheProgrammerPrintsUnlessDebugOrVerbose) {
    // erase_fs prints "Erasing ... at address ..." on standard output while it works.
    RunnerHarness quiet_h;
    EXPECT_EQ(quiet_h.run({"--ftdi", "-p", "x", "erase_fs"}), 0);
    // The whole output is compared, so an "Erasing ..." line of the programmer slipping through
    // would fail here. The result line still gets out.
    EXPECT_EQ(quiet_h.out.str(),
              "Running in FTDI mode\nFlash file system erasure successful          \n");

    RunnerHarness verbose;
    EXPECT_EQ(verbose.run({"--ftdi", "-v", "-p", "x", "erase_fs"}), 0);
    // 508 KiB are 0x7F000 bytes, so the erased range ends at 0x3FF000.
    EXPECT_THAT(verbose.out.str(), ::testing::HasSubstr("Erasing 508 KiB at address 0x00380000"));
}

TEST(Runner, NoticesFollowQuietAndEraseAllAnnouncesItsDuration) {
    RunnerHarness h;
    EXPECT_EQ(h.run({"--ftdi", "-p", "x", "erase_all"}), 0);
    // rfind(text, 0) can match only at position 0, so a result of 0 means "starts with". The rest
    // of the line holds the measured time, which differs between runs.
    EXPECT_EQ(h.out.str().rfind("Running in FTDI mode\nErasing the board can take up to 40 "
                                "seconds.\nBoard erased successfully in ",
                                0),
              0u)
        << h.out.str();

    RunnerHarness q;
    EXPECT_EQ(q.run({"--ftdi", "-q", "-p", "x", "erase_all"}), 0);
    // Quiet hides the mode line too, not just the announcement and the result.
    EXPECT_EQ(q.out.str(), "");
}

TEST(Runner, ModeComesFromTheFlagsOrThePortsUsbIdentity) {
    RunnerHarness pic;
    EXPECT_EQ(pic.run({"--pic", "-c", "-p", "x", "wmac"}), 0);
    EXPECT_EQ(pic.out.str(), "Running in PIC mode\nWMAC=240AC4000001\n");
    EXPECT_TRUE(pic.factory_calls.at(0).ulvaro);
    EXPECT_FALSE(pic.factory_calls.at(0).continuation);  // PIC mode never continues

    RunnerHarness automatic;
    // Without a mode flag the record's VID:PID decides, and 04D8:000A leads to PIC mode. The run
    // asks for "com3" while the record says "COM3", so the match ignores case.
    automatic.ports.records = {{"COM3", "Expansion board", "USB VID:PID=04D8:000A SER=1"}};
    EXPECT_EQ(automatic.run({"-p", "com3", "-c", "wmac"}), 0);
    EXPECT_EQ(automatic.out.str(), "Running in PIC mode\nWMAC=240AC4000001\n");

    RunnerHarness ftdi_continues;
    EXPECT_EQ(ftdi_continues.run({"--ftdi", "-c", "-p", "x", "wmac"}), 0);
    EXPECT_TRUE(ftdi_continues.factory_calls.at(0).continuation);

    // Neither a flag nor a port record: the mode cannot be settled, so the run ends before the
    // factory is called.
    RunnerHarness unknown;
    EXPECT_EQ(unknown.run({"-p", "COM9", "wmac"}), 2);
    EXPECT_EQ(unknown.err.str(),
              "Invalid serial port COM9! Use list command to show valid ports.\n");
    EXPECT_TRUE(unknown.factory_calls.empty());
}

TEST(Runner, NoexitKeepsProgrammingModeExceptForTheExitCommand) {
    RunnerHarness wmac;
    EXPECT_EQ(wmac.run({"--ftdi", "-x", "-p", "x", "wmac"}), 0);
    EXPECT_FALSE(wmac.left_programming_mode());

    RunnerHarness exit;
    EXPECT_EQ(exit.run({"--ftdi", "-x", "-p", "x", "exit"}), 0);
    EXPECT_TRUE(exit.factory_calls.empty());  // --ftdi exit ends before connecting

    // In PIC mode the exit command does connect, and it leaves programming mode in spite of -x.
    RunnerHarness pic_exit;
    EXPECT_EQ(pic_exit.run({"--pic", "-x", "-p", "x", "exit"}), 0);
    EXPECT_TRUE(pic_exit.left_programming_mode());
    EXPECT_EQ(pic_exit.out.str(), "Running in PIC mode\n");
}

TEST(Runner, FailuresEndWithTheStatusOfLeavingProgrammingMode) {
    // After connecting: the module leaves programming mode, status 1.
    RunnerHarness after;
    // Of the two failures set up for "chip", the first is the one reported.
    after.fake.failures["chip"] = {"no answer", "still no answer"};
    EXPECT_EQ(after.run({"--ftdi", "-p", "x", "chip_id"}), 1);
    EXPECT_EQ(after.err.str(), "Exception: no answer\n");
    EXPECT_TRUE(after.left_programming_mode());

    // Leaving programming mode fails too: status 2.
    RunnerHarness reset_fails;
    reset_fails.reset_fails = true;
    reset_fails.fake.failures["mac"] = {"timeout"};
    EXPECT_EQ(reset_fails.run({"--ftdi", "-p", "x", "wmac"}), 2);
    // The command's own failure is the one printed; the "port vanished" of the failing reset shows
    // only in the status.
    EXPECT_EQ(reset_fails.err.str(), "Exception: timeout\n");

    // A failure of the final exit itself takes the same road.
    RunnerHarness exit_fails;
    // The command itself succeeds here. The throw comes from the reset on the way out, so that
    // message is printed and the status is 2, not 1.
    exit_fails.reset_fails = true;
    EXPECT_EQ(exit_fails.run({"--ftdi", "-p", "x", "wmac"}), 2);
    EXPECT_EQ(exit_fails.err.str(), "Exception: port vanished\n");

    // No programmer: status 2.
    RunnerHarness no_connection;
    no_connection.connect_fails = true;
    EXPECT_EQ(no_connection.run({"--ftdi", "-p", "x", "wmac"}), 2);
    EXPECT_EQ(no_connection.err.str(),
              "Exception: Failed to connect to ESP32: no serial data received\n");

    // A reply that never comes while connecting to a local port: another program may be
    // reading it. Network ports and other failures get no such hint.
    const std::string hint =
        ". Hint: another program may have the port open (a serial monitor, ModemManager, another "
        "flasher); close it and try again.";
    const std::string timeout = "Timed out waiting for the response to READ_REG after 3.0 s";
    // The tuples must share one type for the list to be deduced: const char*, std::string,
    // std::string. That is why the literals of the last case are wrapped in std::string.
    for (const auto& [port, failure, shown] : {
             std::tuple{"/dev/ttyUSB0", timeout, timeout + hint},
             std::tuple{"rfc2217://host:4000", timeout, timeout},
             std::tuple{"/dev/ttyUSB0", std::string("Invalid head of packet"),
                        std::string("Invalid head of packet")},
         }) {
        RunnerHarness held;
        held.connect_fails = true;
        held.connect_failure = failure;
        EXPECT_EQ(held.run({"--ftdi", "-c", "-p", port, "wmac"}), 2);
        EXPECT_EQ(held.err.str(), "Exception: " + shown + "\n");
    }

    // A package that cannot be opened after connecting: failure, status 1, module released.
    RunnerHarness missing;
    EXPECT_EQ(missing.run({"--ftdi", "-p", "x", "flash", "-t", "/nonexistent/pkg.tar.gz"}), 1);
    EXPECT_EQ(missing.err.str().rfind("Exception: ", 0), 0u) << missing.err.str();
    EXPECT_TRUE(missing.left_programming_mode());
}

// Runs handed one SharedPackageWork read a package once, and each module still receives all of
// it; a package that cannot be read fails every run with the message of a run alone.
TEST(Runner, RunsGivenSharedWorkReadThePackageOnce) {
    testing_support::TempDir dir("runner-shared-work");
    const std::string package = (dir / "p.tar").string();
    // The script writes the member "app" to ota_0: 0x3000 bytes of 0xA5, looked for below from
    // 0x1A0000 up to 0x1A3000.
    const auto bytes = testing_support::build_package(
        {testing_support::PackageMember::text(
             "script_4MB", R"({"version": 1, "script": [["w", "ota_0", "app"]]})"),
         testing_support::PackageMember::bytes("app", std::vector<std::uint8_t>(0x3000, 0xA5))});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first run reads it.
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string missing = (dir / "missing.tar").string();

    // A run without shared work supplies the error text that the shared runs must match word for
    // word.
    RunnerHarness alone;
    EXPECT_EQ(alone.run({"--ftdi", "-p", "x", "flash", "-t", missing}), 1);

    int reads = 0;
    updater::SharedPackageWork::Steps steps;
    // Puts a counter in front of the archive reader. It holds `reads` by reference, so `reads` has
    // to outlive `shared`.
    steps.read = [&reads](const std::string& path) {
        ++reads;
        return updater::PackageArchive::from_file(path);
    };
    updater::SharedPackageWork shared(steps);
    RunnerHarness first, second;
    for (RunnerHarness* h : {&first, &second}) {
        h->shared_work = &shared;
        EXPECT_EQ(h->run({"--ftdi", "-p", "x", "flash", "-t", package}), 0) << h->err.str();
        EXPECT_TRUE(std::all_of(h->fake.flash.begin() + 0x1A0000, h->fake.flash.begin() + 0x1A3000,
                                [](std::uint8_t b) { return b == 0xA5; }));
        // Drops what the successful run wrote, such as its progress, so that the comparison below
        // sees the failing run alone.
        h->err.str("");
        EXPECT_EQ(h->run({"--ftdi", "-p", "x", "flash", "-t", missing}), 1);
        EXPECT_EQ(h->err.str(), alone.err.str());
    }
    // Four flash runs over two paths make two reads. A failed read is kept as well, otherwise the
    // second harness would bring the count to 3.
    EXPECT_EQ(reads, 2);  // the package once, the missing file once
}

TEST(Runner, AnInputErrorAfterConnectingEndsWithStatus2AndStaysInProgrammingMode) {
    RunnerHarness h;
    // "aGVsbG8" has 7 characters; split into groups of four, the last one, "bG8", lacks one "=".
    // The complete form "aGVsbG8=" stands for "hello".
    EXPECT_EQ(h.run({"--ftdi", "-p", "x", "write", "-a", "4096", "--contents", "aGVsbG8"}), 2);
    EXPECT_EQ(h.err.str(),
              "--contents: Invalid base64 text: the last group lacks its \"=\" fill (the text is "
              "cut short)\n");
    // No "disconnect" reached the fake, in contrast to the command failures that end with status
    // 1.
    EXPECT_FALSE(h.left_programming_mode());
    EXPECT_EQ(h.out.str(), "Running in FTDI mode\n");
}

TEST(Runner, ParserEndsAndListNeedNoModule) {
    RunnerHarness help;
    EXPECT_EQ(help.run({"-h"}), 0);
    EXPECT_THAT(help.out.str(), ::testing::HasSubstr("Update your Vorlix device"));
    EXPECT_EQ(help.err.str(), "");

    RunnerHarness rejected;
    // "fast" is not a number, so the parser refuses -s before port or mode matter, and the usage
    // goes to the error stream.
    EXPECT_EQ(rejected.run({"-p", "x", "-s", "fast", "wmac"}), 2);
    EXPECT_EQ(rejected.out.str(), "");
    EXPECT_THAT(rejected.err.str(), ::testing::HasSubstr("Usage: updater"));

    RunnerHarness list;
    list.ports.records = {{"/dev/ttyS0", "ttyS0", "n/a"}};
    // Needs neither -p nor a mode flag: it prints the enumerator's records and never asks for a
    // programmer.
    EXPECT_EQ(list.run({"list"}), 0);
    EXPECT_EQ(list.out.str(), "/dev/ttyS0  [ttyS0] [n/a]\n");
    EXPECT_TRUE(list.factory_calls.empty());
}

TEST(Runner, AFailureAfterAnInterruptIsReportedAsTheInterrupt) {
    RunnerHarness h;
    h.fake.failures["mac"] = {"read interrupted"};
    // Set before the run, as if the signal had come early; the planned failure of "mac" is then
    // reported as "Interrupted" and its own text is dropped.
    updater::request_interrupt();
    int status = h.run({"--ftdi", "-p", "x", "wmac"});
    // The flag outlives the run. It is cleared before the checks, or later tests in the same
    // process could end as interrupted too.
    updater::clear_interrupt();
    // 130 is 128 + 2, the usual shell status for a program ended by SIGINT.
    EXPECT_EQ(status, 130);
    EXPECT_EQ(h.err.str(), "Interrupted\n");
}

// A port the list cannot show is refused with the Part's line, followed by what to do where the
// list can never show the port; an empty port says where it came from.
// (Pseudo-terminals and links to devices: runner_posix_test.cpp.)
TEST(Runner, PortsTheListCannotShowGetAHint) {
    const std::string modes = runner_testing::MODE_HINT;
    const auto invalid = runner_testing::invalid_port;
    const std::string empty_espport =
        "ESPPORT is set but empty: give the port with -p PORT before the command or in ESPPORT; "
        "`updater list` shows the ports of this computer.\n";

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    };
    // Without a mode flag a given port, even an empty one, is looked up in the port list, which
    // has no records here, so the text starts with the invalid-port line. With --ftdi that lookup
    // is skipped and an empty port gets just the sentence saying where it came from. With no port
    // from either source the text names the command instead.
    const Case cases[] = {
        {{"-p", "rfc2217://lab:4000", "wmac"},
         {},
         invalid("rfc2217://lab:4000") + "rfc2217://lab:4000 is a network port: " + modes},
        {{"-p", "socket://lab:4001", "wmac"},
         {},
         invalid("socket://lab:4001") + "socket://lab:4001 is a network port: " + modes},
        // A port that is simply not there: the Part's line alone.
        {{"-p", "/dev/ttyUSB-not-there", "wmac"}, {}, invalid("/dev/ttyUSB-not-there")},
        {{"wmac"}, {{"ESPPORT", ""}}, invalid("") + empty_espport},
        {{"--ftdi", "wmac"}, {{"ESPPORT", ""}}, empty_espport},
        {{"--ftdi", "-p", "", "wmac"},
         {},
         "The port given with -p is empty: give the port with -p PORT before the command or in "
         "ESPPORT; `updater list` shows the ports of this computer.\n"},
        {{"wmac"},
         {},
         "The port must be specified when using wmac\nGive it with -p PORT before the command, "
         "or set the environment variable ESPPORT to it; `updater list` shows the ports of this "
         "computer.\n"},
    };
    for (const Case& c : cases) {
        // A new harness for each case, so that err and factory_calls hold the results of this case
        // alone.
        RunnerHarness h;
        h.env = c.env;
        EXPECT_EQ(h.run(c.args), 2);
        EXPECT_EQ(h.err.str(), c.err);
        EXPECT_TRUE(h.factory_calls.empty());
    }
    // Where the mode is given, such ports are used as they are.
    RunnerHarness forced;
    // The same URL as in the first case: with --ftdi no USB identity is needed, so its absence
    // from the port list does not matter.
    EXPECT_EQ(forced.run({"--ftdi", "-p", "rfc2217://lab:4000", "wmac"}), 0);
}

// Connection failures a user meets first: a wrong port name, a port another program holds, a
// device without access rights, a module that is not in download mode. Each ends in bounded
// time with status 2 (no programmer exists yet) and a message that says what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/module_sim.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

e2e::Outcome chip_id_on(const std::string& port) {
    return e2e::run_updater({"--ftdi", "-p", port, "chip_id"}, {}, std::chrono::seconds(30));
}

TEST(ConnectionHints, NonexistentPortNamesTheListCommand) {
    auto out = chip_id_on("/dev/ttyUSB-updater-missing");
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err,
              "Exception: Could not open serial port /dev/ttyUSB-updater-missing: no such "
              "device. Hint: check the port name and the cable; `updater list` shows the ports "
              "present.\n");
}

TEST(ConnectionHints, PortHeldByAnotherProgramIsBusy) {
    e2e::ModuleSim sim;
    ASSERT_FALSE(sim.port().empty());
    // This process plays the other program: it has the port open and locked.
    int holder = ::open(sim.port().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto busy = chip_id_on(sim.port());
    EXPECT_EQ(busy.status, 2);
    // The holder is named through its descriptor under /proc; esp32sim, the far end of the
    // pseudo-terminal, is not.
    EXPECT_EQ(busy.err, "Exception: Could not open serial port " + sim.port() +
                            ": the port is busy. Hint: connection_e2e_test (process " +
                            std::to_string(::getpid()) +
                            ") has it open: close that program, then try again.\n");

    // Once the other program lets go, the same port works.
    ::close(holder);
    auto free = chip_id_on(sim.port());
    EXPECT_EQ(free.status, 0) << free.err;
}

TEST(ConnectionHints, DeviceWithoutAccessRightsNamesItsGroupAndTheCommandToJoinIt) {
    const testing_support::TempDir temp("updater-perm");
    const fs::path& dir = temp.path();
    const fs::path device = dir / "ttyUSB7";
    std::ofstream(device) << "";
    ::chmod(dir.c_str(), 0755);

    if (::geteuid() != 0) {
        // A device no group may use: joining one would not help.
        ::chmod(device.c_str(), 0);
        const auto out = chip_id_on(device.string());
        EXPECT_EQ(out.status, 2);
        EXPECT_THAT(out.err,
                    HasSubstr(": permission denied. Hint: " + device.string() + " (owner "));
        EXPECT_THAT(out.err, HasSubstr("so joining a group does not help"));
        return;
    }
    // As the serial devices of Debian are: root's, group dialout, 0660. Root may open anything:
    // the updater runs as an unprivileged user outside that group instead.
    const group* dialout = ::getgrnam("dialout");
    const passwd* nobody = ::getpwuid(65534);
    if (dialout == nullptr || nobody == nullptr) {
        GTEST_SKIP() << "no dialout group or no user 65534";
    }
    const std::string user = nobody->pw_name;
    ASSERT_EQ(::chown(device.c_str(), 0, dialout->gr_gid), 0);
    ::chmod(device.c_str(), 0660);
    const auto out = e2e::run_program("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       UPDATER_BINARY, "--ftdi", "-p", device.string(), "chip_id"},
                                      {}, std::chrono::seconds(30));
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err, "Exception: Could not open serial port " + device.string() +
                           ": permission denied. Hint: " + device.string() +
                           " belongs to the group dialout, which user " + user +
                           " is not in: join it with `sudo usermod -a -G dialout " + user +
                           "`, then log out and in again (a new group applies from the next "
                           "login on).\n");
}

TEST(ConnectionHints, ANameForTheProgramThatHasThePortOpenWhenNothingAnswers) {
    // A pseudo-terminal nobody answers on, which another program (sleep) has open as well.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string port = ::ptsname(master);
    const int inherited = ::open(port.c_str(), O_RDWR | O_NOCTTY);  // no O_CLOEXEC: for sleep
    ASSERT_GE(inherited, 0);
    const pid_t holder = e2e::spawn_to_files({"/bin/sleep", "60"}, "/dev/null", "/dev/null");
    ::close(inherited);
    ASSERT_GT(holder, 0);

    const auto out =
        e2e::run_updater({"--json", "--ftdi", "-p", port, "chip_id"}, {}, std::chrono::seconds(60));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(master);

    EXPECT_EQ(out.status, 2);
    const std::string line = "Another program has " + port +
                             " open and may be taking the module's replies: sleep (process " +
                             std::to_string(holder) + "). Close it and try again.";
    EXPECT_THAT(out.err, HasSubstr("Exception: Failed to connect to ESP32: No serial data "
                                   "received."));
    EXPECT_THAT(out.err, HasSubstr("\n" + line + "\n"));
    EXPECT_THAT(out.out, HasSubstr("\"class\":\"connection\""));
    EXPECT_THAT(out.out, HasSubstr("\"hint\":\"" + line + "\""));
}

TEST(ConnectionHints, ModuleRunningItsApplicationIsNotInDownloadMode) {
    e2e::ModuleSim sim("4MB", {"--boot", "app"});
    ASSERT_FALSE(sim.port().empty());
    auto out = chip_id_on(sim.port());
    EXPECT_EQ(out.status, 2);
    EXPECT_THAT(out.err, HasSubstr("Exception: Failed to connect to ESP32: Wrong boot mode "
                                   "detected (0x13)! The chip needs to be in download mode."));
    // A pseudo-terminal has no reset lines: the module must be reset by hand, or by its signal.
    EXPECT_THAT(out.err, HasSubstr("Hint: this port cannot drive the reset lines (DTR/RTS)"));
    EXPECT_THAT(out.err, HasSubstr("send it SIGUSR1"));
}

}  // namespace

// Connection failures a user meets first: a wrong port name, a port another program holds, a
// device without access rights, a module that is not in download mode. Each ends in bounded
// time with status 2 (no programmer exists yet) and a message that says what to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    EXPECT_EQ(busy.err, "Exception: Could not open serial port " + sim.port() +
                            ": the port is busy. Hint: close the other program that uses it (a "
                            "terminal, another flasher) and try again.\n");

    // Once the other program lets go, the same port works.
    ::close(holder);
    auto free = chip_id_on(sim.port());
    EXPECT_EQ(free.status, 0) << free.err;
}

TEST(ConnectionHints, DeviceWithoutAccessRightsNamesTheDialoutGroup) {
    const testing_support::TempDir temp("updater-perm");
    const fs::path& dir = temp.path();
    const fs::path device = dir / "ttyUSB7";
    std::ofstream(device) << "";
    ::chmod(device.c_str(), 0600);
    ::chmod(dir.c_str(), 0755);

    e2e::Outcome out;
    if (::geteuid() == 0) {
        // Root may open anything: run the updater as an unprivileged user instead.
        out = e2e::run_program("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", UPDATER_BINARY,
                                "--ftdi", "-p", device.string(), "chip_id"},
                               {}, std::chrono::seconds(30));
    } else {
        ::chmod(device.c_str(), 0);
        out = chip_id_on(device.string());
    }
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err, "Exception: Could not open serial port " + device.string() +
                           ": permission denied. Hint: add your user to the dialout group (sudo "
                           "usermod -a -G dialout $USER), then log in again.\n");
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

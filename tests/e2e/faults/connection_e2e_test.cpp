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
    char pattern[] = "/tmp/updater-perm-XXXXXX";
    const fs::path dir = mkdtemp(pattern);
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
    fs::remove_all(dir);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err, "Exception: Could not open serial port " + device.string() +
                           ": permission denied. Hint: add your user to the dialout group (sudo "
                           "usermod -a -G dialout $USER), then log in again.\n");
}

// An esp32sim that starts its application, not its ROM loader (ModuleSim always starts the
// loader); ended with SIGTERM.
class AppModule {
  public:
    AppModule() {
        char pattern[] = "/tmp/updater-app-XXXXXX";
        dir_ = mkdtemp(pattern);
        const fs::path out = dir_ / "sim.out";
        std::vector<std::string> args = {ESP32SIM_BINARY, "--boot", "app"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, ESP32SIM_BINARY, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && pid_ != 0 && port_.empty(); ++i) {
            std::ifstream in(out);
            std::string line;
            if (std::getline(in, line) && line.rfind("port: ", 0) == 0 && in.good()) {
                port_ = line.substr(6);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~AppModule() {
        if (pid_ != 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    const std::string& port() const { return port_; }

  private:
    fs::path dir_;
    pid_t pid_ = 0;
    std::string port_;
};

TEST(ConnectionHints, ModuleRunningItsApplicationIsNotInDownloadMode) {
    AppModule sim;
    ASSERT_FALSE(sim.port().empty());
    auto out = chip_id_on(sim.port());
    EXPECT_EQ(out.status, 2);
    EXPECT_THAT(out.err, HasSubstr("Exception: Failed to connect to ESP32: Wrong boot mode "
                                   "detected (0x13)! The chip needs to be in download mode."));
    EXPECT_THAT(out.err, HasSubstr("Hint: "));
}

}  // namespace

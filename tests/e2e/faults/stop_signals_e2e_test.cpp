// A closed terminal (SIGHUP) and a closed standard output (SIGPIPE, EPIPE) stop a run as Ctrl-C
// does: at the next safe point, with "Interrupted ..." on standard error and status 130.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "e2e/module_sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Rereads the whole file at each call, so a test can poll a log that the running updater is still
// writing.
std::string text_of(const fs::path& path) {
    auto bytes = e2e::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// A half-megabyte application image in the module's folder.
fs::path app_image(const e2e::ModuleSim& sim) {
    std::vector<char> image(512 * 1024);
    // The fixed seed gives the same image at each run, and random bytes hardly compress, so the
    // transfer stays long enough to be interrupted.
    std::mt19937 random(3);
    for (auto& b : image) {
        b = static_cast<char>(random());
    }
    const fs::path path = sim.dir() / "app.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // updater opens it.
    std::ofstream(path, std::ios::binary).write(image.data(), std::ssize(image));
    return path;
}

TEST(StopSignals, AHangUpDuringAFlashStopsItLikeCtrlC) {
    e2e::ModuleSim sim("4MB", {"--timing", "real"});
    ASSERT_FALSE(sim.port().empty());
    const fs::path err = sim.dir() / "err.txt";
    char* no_env[] = {nullptr};
    const pid_t pid = e2e::spawn_to_files({UPDATER_BINARY, "--ftdi", "-p", sim.port(), "flash",
                                           "-f", app_image(sim).string(), "-p", "ota_0"},
                                          "/dev/null", err.string(), no_env);
    ASSERT_NE(pid, 0);
    // Waits for the first progress line, at most 2000 sleeps of 5 ms (about 10 s): a signal sent
    // earlier could not yield the "while writing ota_0" message expected below.
    for (int i = 0; i < 2000 && text_of(err).find("Writing at") == std::string::npos; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGHUP);
    // 130 is 128 + 2, the number of SIGINT; SIGHUP's own number, 1, would give 129.
    EXPECT_EQ(e2e::wait_for_exit(pid, 10s), 130);
    EXPECT_THAT(text_of(err), HasSubstr("Interrupted while writing ota_0"));
}

TEST(StopSignals, AClosedStandardOutputStopsTheRunWithStatus130) {
    e2e::ModuleSim sim("4MB");
    ASSERT_FALSE(sim.port().empty());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Closed before the spawn, so the child inherits no read end either: with one open, its output
    // would just collect in the pipe.
    close(out[0]);  // nobody will read what the run prints
    const fs::path err = sim.dir() / "err.txt";
    std::vector<std::string> args = {UPDATER_BINARY, "--ftdi", "-p", sim.port(),
                                     "-v",           "flash",  "-f", app_image(sim).string(),
                                     "-p",           "ota_0"};
    // These pointers refer into the strings of args, which must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* no_env[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, UPDATER_BINARY, &actions, nullptr, argv.data(), no_env), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // No signal is sent from here: the run's own write to the broken pipe has to stop it.
    EXPECT_EQ(e2e::wait_for_exit(pid, 20s), 130);
    EXPECT_THAT(text_of(err), HasSubstr("Interrupted"));
}

}  // namespace

// Ctrl-C during a flash: the run stops between two blocks, says what it was writing and how
// far it got, ends with status 130, and the module's flash does not change any more.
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
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string text_of(const fs::path& path) {
    auto bytes = e2e::read_file(path);
    return {bytes.begin(), bytes.end()};
}

std::size_t count_of(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// The updater in the background, its output in files.
pid_t spawn_updater(const std::vector<std::string>& args, const fs::path& out,
                    const fs::path& err) {
    std::vector<std::string> text = {UPDATER_BINARY};
    text.insert(text.end(), args.begin(), args.end());
    // Copies of the configuration block (erase_all saves one) go to the tests' folder, never
    // to the home folder.
    std::string state = "XDG_STATE_HOME=" + e2e::test_state_home();
    char* env[] = {state.data(), nullptr};
    return e2e::spawn_to_files(text, out.string(), err.string(), env);
}

TEST(InterruptDuringFlash, StopsSaysWhatWasCutShortAndWritesNothingMore) {
    const testing_support::TempDir temp("updater-sigint");
    const fs::path& work = temp.path();
    const fs::path log = work / "sim.log";
    // Real line and flash timing, so that the image takes seconds to write.
    e2e::ModuleSim sim("4MB", {"--timing", "real", "--log", log.string()});
    ASSERT_FALSE(sim.port().empty());

    Bytes image(512 * 1024);
    std::mt19937 random(11);
    for (auto& b : image) {
        b = static_cast<std::uint8_t>(random());
    }
    std::ofstream(work / "app.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const Bytes before = sim.flash();

    pid_t pid = spawn_updater(
        {"--ftdi", "-p", sim.port(), "flash", "-f", (work / "app.bin").string(), "-p", "ota_0"},
        work / "out", work / "err");
    ASSERT_NE(pid, 0);
    // Interrupt once a few blocks are on their way.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (count_of(text_of(log), "FLASH_DEFL_DATA") < 3 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(count_of(text_of(log), "FLASH_DEFL_DATA"), 3u) << text_of(work / "err");

    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    const int status = e2e::wait_for_exit(pid, 10s);
    const auto stopped = std::chrono::steady_clock::now();
    const Bytes at_exit = sim.flash();
    const std::size_t blocks_at_exit = count_of(text_of(log), "FLASH_DEFL_DATA");

    EXPECT_EQ(status, 130);
    // The signal handler ends the process after a one-second grace period in any case; the
    // message below shows that the run stopped by itself, well before.
    EXPECT_LT(stopped - signalled, 2s);
    const std::string err = text_of(work / "err");
    EXPECT_THAT(err, ContainsRegex("Interrupted while writing ota_0 \\(.*app\\.bin\\) at "
                                   "0x001a0000: [0-9]+ of 1572864 bytes written, the rest is "
                                   "incomplete\\."));
    EXPECT_THAT(err, HasSubstr("incomplete.\nRunning the same command again resumes: the "
                               "regions already on the module are skipped.\n"));
    EXPECT_THAT(text_of(work / "out"), Not(HasSubstr("successful")));

    // The image was cut short: begun, not finished.
    constexpr std::size_t OTA_0 = 0x1a0000;
    EXPECT_NE(Bytes(at_exit.begin() + OTA_0, at_exit.begin() + OTA_0 + 4096),
              Bytes(before.begin() + OTA_0, before.begin() + OTA_0 + 4096));
    EXPECT_NE(Bytes(at_exit.begin() + OTA_0, at_exit.begin() + OTA_0 + image.size()), image);
    // Nothing else reaches the flash afterwards.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(sim.flash() == at_exit) << "the flash changed after the run ended";
    EXPECT_EQ(count_of(text_of(log), "FLASH_DEFL_DATA"), blocks_at_exit);
    EXPECT_THAT(text_of(log), Not(HasSubstr("FLASH_DEFL_END")));

    sim.stop();
}

// Ctrl-C during a copy restore or a chip erase: the last lines say what the user can do (run
// the restore again: what is on the module already is skipped) or what the module does by
// itself (it finishes the chip erase, which then reads erased).
TEST(InterruptDuringWork, TellsWhatComesNext) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        const char* awaited;  // the command in the module's log that shows the work has begun
        std::size_t count;
        const char* last_line;
    };
    const Case cases[] = {
        {"copy -r",
         {"copy", "-r", "-p", "factory", "-f", "app.bin"},
         "FLASH_DEFL_DATA",
         3,
         "Running the same command again resumes: the regions already on the module are "
         "skipped.\n"},
        {"erase_all",
         {"erase_all"},
         "ERASE_FLASH",
         1,
         "Interrupted\nThe module finishes the chip erase by itself: leave it powered for up to "
         "a minute, and the whole flash is erased.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::TempDir temp("updater-sigint");
        const fs::path& work = temp.path();
        const fs::path log = work / "sim.log";
        e2e::ModuleSim sim("4MB", {"--timing", "real", "--log", log.string()});
        ASSERT_FALSE(sim.port().empty());
        Bytes image(1024 * 1024);
        std::mt19937 random(12);
        for (auto& b : image) {
            b = static_cast<std::uint8_t>(random());
        }
        std::ofstream(work / "app.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        std::vector<std::string> args = {"--ftdi", "-p", sim.port()};
        for (const std::string& arg : c.command) {
            args.push_back(arg == "app.bin" ? (work / arg).string() : arg);
        }
        pid_t pid = spawn_updater(args, work / "out", work / "err");
        ASSERT_NE(pid, 0);
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (count_of(text_of(log), c.awaited) < c.count &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(count_of(text_of(log), c.awaited), c.count) << text_of(work / "err");
        kill(pid, SIGINT);
        EXPECT_EQ(e2e::wait_for_exit(pid, 10s), 130);
        const std::string err = text_of(work / "err");
        EXPECT_TRUE(err.ends_with(c.last_line)) << err;
        if (std::string(c.name) == "erase_all") {
            // The module goes on: the chip reads erased once its erase time is over.
            const auto erased_by = std::chrono::steady_clock::now() + 30s;
            while (!e2e::all_bytes(sim.flash(), 0, 4 * e2e::MiB, 0xFF) &&
                   std::chrono::steady_clock::now() < erased_by) {
                std::this_thread::sleep_for(200ms);
            }
            EXPECT_TRUE(e2e::all_bytes(sim.flash(), 0, 4 * e2e::MiB, 0xFF));
        }
        sim.stop();
    }
}

// Ctrl-C or SIGTERM while a short write crosses the line (one block: the module holds the
// reply back a little): the write goes out whole rather than cut, and the run then ends as
// interrupted, with a line that says the change is complete.
TEST(InterruptDuringWork, AShortWriteIsFinishedAndTheRunEndsInterrupted) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int signal;
        std::size_t changed_at;  // an address the command changes
        std::uint8_t value;      // and the byte it writes there
    };
    const Case cases[] = {
        {"block rewrite", {"wifi", "--ssid", "home"}, SIGINT, 0x3FF000 + 54, 'h'},
        {"nvs -r", {"nvs", "-r", "-f", "nvs.b64"}, SIGTERM, 0x9000, 0x5A},
        {"ota -r", {"ota", "-r", "-f", "ota.b64"}, SIGINT, 0x190000, 0xA5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::TempDir temp("updater-sigint");
        const fs::path& work = temp.path();
        const fs::path log = work / "sim.log";
        e2e::ModuleSim sim("4MB",
                           {"--log", log.string(), "--fault", "stall:FLASH_DEFL_DATA:1:300"});
        ASSERT_FALSE(sim.port().empty());
        std::ofstream(work / "nvs.b64") << e2e::base64(Bytes(4096, 0x5A)) << "\n";
        std::ofstream(work / "ota.b64") << e2e::base64(Bytes(64, 0xA5)) << "\n";
        std::vector<std::string> args = {"--ftdi", "-p", sim.port()};
        for (const std::string& arg : c.command) {
            args.push_back(arg.ends_with(".b64") ? (work / arg).string() : arg);
        }
        pid_t pid = spawn_updater(args, work / "out", work / "err");
        ASSERT_NE(pid, 0);
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        // The module has the one block and holds its reply back.
        while (count_of(text_of(log), "FAULT stall") < 1 &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(count_of(text_of(log), "FAULT stall"), 1u) << text_of(work / "err");
        kill(pid, c.signal);
        EXPECT_EQ(e2e::wait_for_exit(pid, 10s), 130);
        const std::string err = text_of(work / "err");
        EXPECT_TRUE(err.ends_with(
            "Interrupted\nThe change to the module was completed before the run stopped.\n"))
            << err;
        EXPECT_EQ(sim.flash().at(c.changed_at), c.value);
        sim.stop();
    }
}

}  // namespace

// Every stop of a run in the middle of a write near the configuration block, by killing the
// updater and by cutting the module's power (esp32sim's power-loss rule): a write that keeps
// the block leaves it byte-identical and a rerun ends as a clean run does; a command that
// rewrites the block leaves the old block, the new one, or - power cut inside its sector - a
// damaged one, and always a copy of the old block in the journal to restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "e2e/module_sim.h"
#include "e2e/test_data.h"
#include "package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using e2e::noise;
using testing::HasSubstr;
using testing_support::PackageMember;
using namespace std::chrono_literals;

constexpr std::size_t FLASH = 4 * e2e::MiB;
constexpr std::size_t BLOCK = 0x3FF000;
constexpr std::size_t BLOCK_SIZE = 0x1000;
// Every run of these tests is the same module: one MAC, so one journal folder.
constexpr const char* MAC = "24:0A:C4:00:00:01";
constexpr const char* WMAC = "240AC4000001";

Bytes slice(const Bytes& data, std::size_t at, std::size_t size) {
    return {data.begin() + static_cast<std::ptrdiff_t>(at),
            data.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

std::size_t lines_starting(const fs::path& log, const std::string& prefix) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The module before every run: recognisable bytes everywhere, a configuration block of noise.
Bytes initial_flash() {
    Bytes flash(FLASH, 0x00);
    for (std::size_t i = 0; i < FLASH; i += 0x1000) {
        flash[i] = static_cast<std::uint8_t>(i >> 12);
    }
    const Bytes block = noise(BLOCK_SIZE, 77);
    std::copy(block.begin(), block.end(), flash.begin() + BLOCK);
    return flash;
}

// One module run: esp32sim with the given flash and options, the journal in `state`.
class ModuleRun {
  public:
    ModuleRun(const Bytes& flash, std::vector<std::string> sim_options, fs::path state)
        : sim_("4MB", with_mac(std::move(sim_options))), state_(std::move(state)) {
        std::fstream file(sim_.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
    }

    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--ftdi", "-p", sim_.port()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    e2e::Outcome updater(const std::vector<std::string>& args) const {
        return e2e::run_updater(command(args), {{"XDG_STATE_HOME", state_.string()}});
    }
    // Starts the updater, waits until the module has received `count` lines of the log that
    // start with `prefix` (a stall rule holds the module there), and kills the updater.
    void kill_at(const std::vector<std::string>& args, const fs::path& log,
                 const std::string& prefix, std::size_t count) const {
        std::vector<std::string> argv = {UPDATER_BINARY};
        const auto rest = command(args);
        argv.insert(argv.end(), rest.begin(), rest.end());
        const std::string env_text = "XDG_STATE_HOME=" + state_.string();
        std::vector<char*> envp = {const_cast<char*>(env_text.c_str()), nullptr};
        const pid_t pid = e2e::spawn_to_files(argv, "/dev/null", "/dev/null", envp.data());
        ASSERT_NE(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (lines_starting(log, prefix) < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_GE(lines_starting(log, prefix), count) << "the run never got there";
    }
    // A run leaves the module running its firmware: back to the ROM loader for the next one.
    void reset() const { sim_.reset_to_loader(); }
    // Ends the module; its flash file is then complete.
    Bytes flash() {
        sim_.stop();
        return sim_.flash();
    }

  private:
    static std::vector<std::string> with_mac(std::vector<std::string> options) {
        options.insert(options.end(), {"--mac", MAC});
        return options;
    }

    e2e::ModuleSim sim_;
    fs::path state_;
};

class PowerCut : public testing::Test {
  protected:
    fs::path state() const { return work_ / "state"; }
    fs::path journal() const { return state() / "updater" / "blocks" / WMAC; }
    std::vector<fs::path> journal_copies() const {
        std::vector<fs::path> copies;
        if (fs::exists(journal())) {
            for (const auto& entry : fs::directory_iterator(journal())) {
                if (entry.path().extension() == ".cb") {
                    copies.push_back(entry.path());
                }
            }
        }
        std::sort(copies.begin(), copies.end());
        return copies;
    }

    // Stops `args` at every data block, once by a kill and once by a power cut; the block must
    // come through unchanged, and a rerun must end as the clean run does.
    void stop_everywhere_keeping_the_block(const std::vector<std::string>& args) {
        const Bytes start = initial_flash();
        const Bytes block = slice(start, BLOCK, BLOCK_SIZE);
        const fs::path clean_log = work_ / "clean.log";
        ModuleRun clean(start, {"--log", clean_log.string()}, state());
        const auto done = clean.updater(args);
        ASSERT_EQ(done.status, 0) << done.err;
        const Bytes expected = clean.flash();
        ASSERT_EQ(slice(expected, BLOCK, BLOCK_SIZE), block);
        const std::size_t blocks = lines_starting(clean_log, "FLASH_DEFL_DATA ");
        ASSERT_GT(blocks, 2u);

        std::size_t stops = 0;
        for (std::size_t n = 1; n <= blocks; ++n) {
            for (const bool power_cut : {false, true}) {
                ++stops;
                SCOPED_TRACE((power_cut ? "power cut at data block " : "kill at data block ") +
                             std::to_string(n) + " of " + std::to_string(blocks));
                const fs::path log = work_ / ("stop" + std::to_string(n) + ".log");
                const std::string rule =
                    power_cut ? "power-loss:FLASH_DEFL_DATA:" + std::to_string(n)
                              : "stall:FLASH_DEFL_DATA:" + std::to_string(n) + ":300";
                ModuleRun stopped(start, {"--fault", rule, "--log", log.string()}, state());
                if (power_cut) {
                    const auto out = stopped.updater(args);
                    EXPECT_NE(out.status, 0);
                } else {
                    stopped.kill_at(args, log, "FLASH_DEFL_DATA ", n);
                }
                const Bytes after = stopped.flash();
                ASSERT_EQ(slice(after, BLOCK, BLOCK_SIZE), block) << "the block was lost";

                ModuleRun again(after, {}, state());
                const auto rerun = again.updater(args);
                EXPECT_EQ(rerun.status, 0) << rerun.err;
                EXPECT_THAT(rerun.err, testing::Not(HasSubstr("Warning")));
                ASSERT_TRUE(again.flash() == expected) << "the rerun differs from a clean run";
            }
        }
        // Every stop reached this point with the block intact: the figure for the issue note.
        std::printf("%zu stops (%zu data blocks, kill and power cut): block intact after all\n",
                    stops, blocks);
    }

    testing_support::TempDir dir_{"updater-powercut"};
    const fs::path work_ = dir_.path();
};

TEST_F(PowerCut, APackageWritingAcrossTheBlocksUnitNeverLosesTheBlock) {
    // fs widened over the block's 64 KiB unit; the image's part in that unit is noise, so the
    // data blocks that reach the unit carry real data, and the rest compresses to little.
    Bytes fs_image(0x80000, 0x00);
    const Bytes tail = noise(0x10000, 5);
    std::copy(tail.begin(), tail.end(), fs_image.end() - 0x10000);
    const auto package = testing_support::build_package(
        {PackageMember::text(
             "script_4MB", R"({"version": "1.0.0", "partitions": {"fs": ["0x380000", "0x80000"]},)"
                           R"( "script": [["w", "fs", "fs.bin"]]})"),
         PackageMember::bytes("fs.bin", fs_image)});
    write_file(work_ / "fw.pkg", package);
    stop_everywhere_keeping_the_block({"flash", "-t", (work_ / "fw.pkg").string()});
}

TEST_F(PowerCut, AWholeFlashImageWrittenToAllNeverLosesTheBlock) {
    Bytes image(FLASH, 0x11);
    const Bytes block_unit = noise(0x10000, 6);
    std::copy(block_unit.begin(), block_unit.end(), image.begin() + 0x3F0000);
    write_file(work_ / "all.bin", image);
    stop_everywhere_keeping_the_block({"flash", "-f", (work_ / "all.bin").string(), "-p", "all"});
}

// A command that rewrites the block itself, stopped at each command of that rewrite.
struct Rewrite {
    const char* name;
    std::vector<std::string> args;
};

TEST_F(PowerCut, ACommandRewritingTheBlockLeavesOldNewOrDamagedAndTheOldOneJournaled) {
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    const Bytes restore_block = noise(BLOCK_SIZE, 99);
    std::ofstream(work_ / "new.cb") << e2e::base64(restore_block) << "\n";

    const std::vector<Rewrite> rewrites = {
        {"wifi --ssid", {"wifi", "--ssid", "lab-net"}},
        {"cb -r", {"cb", "-r", "-f", (work_ / "new.cb").string()}},
    };
    // The rewrite on the wire: the check whether the sector already holds the new bytes, the
    // write of one sector, and its verification.
    struct Step {
        const char* command;
        int nth;
    };
    const Step steps[] = {{"SPI_FLASH_MD5", 1},
                          {"FLASH_DEFL_BEGIN", 1},
                          {"FLASH_DEFL_DATA", 1},
                          {"FLASH_DEFL_END", 1},
                          {"SPI_FLASH_MD5", 2}};
    for (const auto& rewrite : rewrites) {
        ModuleRun clean(start, {}, state());
        ASSERT_EQ(clean.updater(rewrite.args).status, 0);
        const Bytes new_block = slice(clean.flash(), BLOCK, BLOCK_SIZE);
        ASSERT_NE(new_block, old_block);

        std::map<std::string, int> outcomes;
        for (const Step& step : steps) {
            for (const bool power_cut : {false, true}) {
                const std::string at = std::string(step.command) + ":" + std::to_string(step.nth);
                SCOPED_TRACE(std::string(rewrite.name) +
                             (power_cut ? ": power cut at " : ": kill at ") + at);
                fs::remove_all(state());
                const fs::path log = work_ / "rewrite.log";
                fs::remove(log);
                const std::string rule = power_cut ? "power-loss:" + at : "stall:" + at + ":300";
                ModuleRun stopped(start, {"--fault", rule, "--log", log.string()}, state());
                if (power_cut) {
                    EXPECT_NE(stopped.updater(rewrite.args).status, 0);
                } else {
                    stopped.kill_at(rewrite.args, log, std::string(step.command) + " ",
                                    static_cast<std::size_t>(step.nth));
                }
                const Bytes after = slice(stopped.flash(), BLOCK, BLOCK_SIZE);
                const bool damaged = after != old_block && after != new_block;
                ++outcomes[after == old_block ? "old" : after == new_block ? "new" : "damaged"];
                EXPECT_TRUE(!damaged ||
                            (power_cut && std::string(step.command) == "FLASH_DEFL_DATA"))
                    << "damaged without a power cut inside the sector";

                // Whatever the module holds now, the old block is on this computer.
                const auto copies = journal_copies();
                ASSERT_EQ(copies.size(), 1u);
                struct stat st {};
                stat(copies[0].c_str(), &st);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                std::ifstream copy(copies[0]);
                std::string text;
                std::getline(copy, text);
                EXPECT_EQ(text, e2e::base64(old_block));
            }
        }
        std::printf("%s: 10 stops: old %d, new %d, damaged %d, old block journaled after all\n",
                    rewrite.name, outcomes["old"], outcomes["new"], outcomes["damaged"]);
    }
}

TEST_F(PowerCut, ABlankBlockAfterAChangeNamesTheJournalCopyAndItsRestoreBringsTheBlockBack) {
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    Bytes flash = start;
    {
        ModuleRun run(flash, {}, state());
        const auto changed = run.updater({"-d", "wifi", "--ssid", "lab-net"});
        ASSERT_EQ(changed.status, 0) << changed.err;
        const auto copies = journal_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_THAT(changed.err,
                    HasSubstr("Saved a copy of the configuration block to " + copies[0].string()));
        flash = run.flash();
    }
    const fs::path copy = journal_copies().at(0);
    std::fill(flash.begin() + BLOCK, flash.begin() + BLOCK + BLOCK_SIZE, 0xFF);

    ModuleRun blank(flash, {}, state());
    const auto shown = blank.updater({"wifi"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_THAT(shown.err,
                testing::MatchesRegex(
                    "Warning: the configuration block is blank; the last copy saved on this "
                    "computer is " +
                    copy.string() +
                    " \\([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\\); restore "
                    "it with: updater cb -r -f " +
                    copy.string() + "\n"));
    blank.reset();
    const auto restored = blank.updater({"cb", "-r", "-f", copy.string()});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(slice(blank.flash(), BLOCK, BLOCK_SIZE), old_block);
}

TEST_F(PowerCut, EveryCommandThatChangesTheBlockSavesItFirstAndOthersDoNot) {
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    const Bytes other = noise(BLOCK_SIZE, 3);
    std::ofstream(work_ / "new.cb") << e2e::base64(other) << "\n";
    write_file(work_ / "config.bin", other);
    write_file(work_ / "app.bin", noise(0x1000, 4));
    write_file(work_ / "erase-config.pkg",
               testing_support::build_package({PackageMember::text(
                   "script_4MB", R"({"version": "1.0.0", "script": [["e", "config"]]})")}));
    write_file(work_ / "app.pkg",
               testing_support::build_package(
                   {PackageMember::text("script_4MB", R"({"version": "1.0.0", "script": )"
                                                      R"([["w", "ota_0", "app.bin"]]})"),
                    PackageMember::bytes("app.bin", noise(0x1000, 4))}));
    write_file(
        work_ / "otadata-on-block.pkg",
        testing_support::build_package(
            {PackageMember::text("script_4MB", R"({"version": "1.0.0", "partitions": )"
                                               R"({"otadata": ["0x3FF000", "0x1000"], )"
                                               R"("config": ["0x200000", "0x1000"]}, "script": )"
                                               R"([["w", "ota_0", "app.bin"]]})"),
             PackageMember::bytes("app.bin", noise(0x1000, 4))}));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool saves;
    };
    const std::string identity = e2e::base64(slice(other, 0, 52));
    const std::vector<Case> cases = {
        {"wifi", {"wifi", "--ssid", "lab-net"}, true},
        {"sigfox", {"sigfox", "--id", "0011AABB"}, true},
        {"lpwan", {"lpwan", "--region", "EU868"}, true},
        {"quoxel", {"quoxel", "--token", "t0k3n"}, true},
        {"vorlix", {"vorlix", "--fs_type", "LittleFS"}, true},
        {"write_remote", {"write_remote", "--contents", identity}, true},
        {"cb -r", {"cb", "-r", "-f", (work_ / "new.cb").string()}, true},
        {"write into the block", {"write", "-a", "4190208", "--contents", "AAAA"}, true},
        {"copy -r config",
         {"copy", "-r", "-p", "config", "-f", (work_ / "config.bin").string()},
         true},
        {"erase_all", {"erase_all"}, true},
        {"package erasing config", {"flash", "-t", (work_ / "erase-config.pkg").string()}, true},
        // (With config still there, such a package is refused before anything is written.)
        {"package whose boot record lies where config was",
         {"flash", "-t", (work_ / "otadata-on-block.pkg").string()},
         true},
        {"wifi display", {"wifi"}, false},
        {"cb backup", {"cb", "-f", (work_ / "backup.cb").string()}, false},
        {"package writing ota_0", {"flash", "-t", (work_ / "app.pkg").string()}, false},
        {"flash -f to all", {"flash", "-f", (work_ / "app.bin").string(), "-p", "all"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state());
        ModuleRun run(start, {}, state());
        const auto out = run.updater(c.args);
        ASSERT_EQ(out.status, 0) << out.err;
        const auto copies = journal_copies();
        ASSERT_EQ(copies.size(), c.saves ? 1u : 0u);
        if (c.saves) {
            std::ifstream copy(copies[0]);
            std::string text;
            std::getline(copy, text);
            EXPECT_EQ(text, e2e::base64(old_block));
            EXPECT_NE(slice(run.flash(), BLOCK, BLOCK_SIZE), old_block) << "nothing changed";
        }
    }
}

TEST_F(PowerCut, ACopyThatCannotBeSavedStopsTheCommandBeforeItTouchesTheModule) {
    const Bytes start = initial_flash();
    std::ofstream(work_ / "state") << "a file where the state folder should be";
    ModuleRun run(start, {}, state());
    const auto out = run.updater({"wifi", "--ssid", "lab-net"});
    EXPECT_EQ(out.status, 1);
    EXPECT_THAT(out.err, testing::StartsWith("Exception: Cannot save a copy of the configuration "
                                             "block to " +
                                             state().string()));
    EXPECT_THAT(out.err, HasSubstr("set XDG_STATE_HOME to a folder you can write to"));
    EXPECT_TRUE(run.flash() == start);
}

// The commands a module received, in order, each with its count so far: the stop points of a
// run as esp32sim's fault rules name them (CMD:N).
std::vector<std::pair<std::string, int>> commands_in_log(const fs::path& log) {
    static const std::set<std::string> notes = {"STUB",  "BAUD",    "RESET", "DEAF",
                                                "FAULT", "DROPPED", "POWER", "MALFORMED"};
    std::vector<std::pair<std::string, int>> commands;
    std::map<std::string, int> seen;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(0, line.find(' '));
        if (!name.empty() && notes.count(name) == 0) {
            commands.emplace_back(name, ++seen[name]);
        }
    }
    return commands;
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each rewrite of the block's own sector, its module's power cut at each command of one clean
// run: the block ends as before or as intended, or the next run names it damaged with the copy
// to restore; then `cb` will not back it up over a good file, an editor will not change it, and
// the named copy restores the old block byte for byte.
TEST_F(PowerCut, ARewriteOfTheBlockCutAtEachCommandEndsOldNewOrNamedDamagedAndRestorable) {
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    const Bytes new_block = noise(BLOCK_SIZE, 99);
    std::ofstream(work_ / "new.cb") << e2e::base64(new_block) << "\n";
    write_file(work_ / "cb.pkg",
               testing_support::build_package(
                   {PackageMember::text("script_4MB", R"({"version": "1.0.0", "script": )"
                                                      R"([["o", "cb", "cb.bin"]]})"),
                    PackageMember::bytes("cb.bin", new_block)}));
    const std::vector<Rewrite> rewrites = {
        {"wifi --ssid", {"wifi", "--ssid", "lab-net"}},
        {"cb -r", {"cb", "-r", "-f", (work_ / "new.cb").string()}},
        {"a package writing cb", {"flash", "-t", (work_ / "cb.pkg").string()}},
    };
    const std::string good_backup_text = e2e::base64(old_block) + "\n";
    for (const auto& rewrite : rewrites) {
        fs::remove_all(state());
        const fs::path clean_log = work_ / "clean.log";
        fs::remove(clean_log);
        ModuleRun clean(start, {"--log", clean_log.string()}, state());
        ASSERT_EQ(clean.updater(rewrite.args).status, 0);
        const Bytes intended = slice(clean.flash(), BLOCK, BLOCK_SIZE);
        ASSERT_NE(intended, old_block);
        const auto commands = commands_in_log(clean_log);
        ASSERT_GT(commands.size(), 10u);

        // The connection, up to the block's first read, is the same for every command: it is
        // cut at each of its commands once, for the first rewrite.
        const auto first_read =
            std::find_if(commands.begin(), commands.end(),
                         [](const auto& command) { return command.first == "READ_FLASH"; });
        ASSERT_NE(first_read, commands.end());
        const auto from = &rewrite == &rewrites.front() ? commands.begin() : first_read;

        std::map<std::string, int> outcomes;
        for (auto stop = from; stop != commands.end(); ++stop) {
            const std::string at = stop->first + ":" + std::to_string(stop->second);
            SCOPED_TRACE(std::string(rewrite.name) + ": power cut at " + at);
            fs::remove_all(state());
            ModuleRun stopped(start, {"--fault", "power-loss:" + at}, state());
            EXPECT_NE(stopped.updater(rewrite.args).status, 0);
            const Bytes flash = stopped.flash();
            const Bytes after = slice(flash, BLOCK, BLOCK_SIZE);
            const bool damaged = after != old_block && after != intended;
            ++outcomes[after == old_block ? "old" : after == intended ? "new" : "damaged"];
            if (stop < first_read) {
                // Nothing read yet: nothing changed and nothing journaled.
                EXPECT_EQ(after, old_block);
                EXPECT_FALSE(fs::exists(journal() / "pending.entry"));
                continue;
            }

            // The next run backs the block up over a good backup file.
            const fs::path good = work_ / "good.cb";
            std::ofstream(good) << good_backup_text;
            ModuleRun next(flash, {}, state());
            const auto backup = next.updater({"cb", "-f", good.string()});
            if (!damaged) {
                EXPECT_EQ(backup.status, 0) << backup.err;
                EXPECT_THAT(backup.err, testing::Not(HasSubstr("damaged")));
                EXPECT_EQ(text_of(good), e2e::base64(after) + "\n");
                continue;
            }
            EXPECT_EQ(backup.status, 1);
            EXPECT_EQ(text_of(good), good_backup_text) << "the good backup was overwritten";
            std::smatch named;
            const std::regex restore_hint(
                "looks damaged, as if .* had been cut off while rewriting it; restore "
                "the copy from before with: updater cb -r -f (\\S+)\n");
            ASSERT_TRUE(std::regex_search(backup.err, named, restore_hint)) << backup.err;
            EXPECT_THAT(backup.err, HasSubstr("Not overwriting " + good.string()));
            const std::string copy = named[1];

            next.reset();
            const auto edit = next.updater({"wifi", "--ssid", "other-net"});
            EXPECT_EQ(edit.status, 1);
            EXPECT_THAT(edit.err, HasSubstr("The configuration block looks damaged"));

            next.reset();
            const auto restored = next.updater({"cb", "-r", "-f", copy});
            EXPECT_EQ(restored.status, 0) << restored.err;
            next.reset();
            const auto settled = next.updater({"wifi"});
            EXPECT_EQ(settled.status, 0);
            EXPECT_THAT(settled.err, testing::Not(HasSubstr("damaged")));
            EXPECT_EQ(slice(next.flash(), BLOCK, BLOCK_SIZE), old_block);
        }
        EXPECT_GT(outcomes["damaged"], 0) << "no stop fell inside the sector's rewrite";
        std::printf("%s: %zu stops: old %d, new %d, damaged %d\n", rewrite.name,
                    static_cast<std::size_t>(commands.end() - from), outcomes["old"],
                    outcomes["new"], outcomes["damaged"]);
    }
}

// Bytes that are never 0xFF: where such data is written, the first 0xFF shows how far the
// programming got.
Bytes never_erased(Bytes data) {
    for (auto& b : data) {
        b = b == 0xFF ? 0xFE : b;
    }
    return data;
}

// The first address in [from, to) where `flash` differs from `intended`, or `to`.
std::size_t first_difference(const Bytes& flash, const Bytes& intended, std::size_t from,
                             std::size_t to) {
    while (from < to && flash[from] == intended[from]) {
        ++from;
    }
    return from;
}

// A path that rewrites the block inside a longer stream: the whole of the block's 64 KiB unit
// (0x3F0000) is written with data that is never 0xFF.
struct StreamPath {
    const char* name;
    std::vector<std::string> args;
    bool erase_comes_first;  // the first data block's first flash operation erases the unit
};

// Where the cut falls: an address of the block's sector, whose data block the test finds, or
// the erase of the unit.
struct Cut {
    const char* name;
    std::optional<std::size_t> address;  // empty: in the erase of the unit, half way
};

constexpr std::size_t UNIT = 0x3F0000;

class StreamCut : public PowerCut {
  protected:
    void SetUp() override {
        start_ = initial_flash();
        old_block_ = slice(start_, BLOCK, BLOCK_SIZE);
        unit_data_ = never_erased(noise(0x10000, 31));
        write_file(work_ / "u.bin", unit_data_);
        write_file(work_ / "unit.pkg",
                   testing_support::build_package(
                       {PackageMember::text("script_4MB", R"({"version": "1.0.0", "script": )"
                                                          R"([["o", "0x3F0000", "u.bin"]]})"),
                        PackageMember::bytes("u.bin", unit_data_)}));
        Bytes image(FLASH, 0x11);
        std::copy(unit_data_.begin(), unit_data_.end(), image.begin() + UNIT);
        write_file(work_ / "all.bin", image);
    }

    StreamPath package_path() const {
        return {"package o over the unit", {"flash", "-t", (work_ / "unit.pkg").string()}, true};
    }
    StreamPath copy_path() const {
        return {"copy -r -p all",
                {"copy", "-r", "-p", "all", "-f", (work_ / "all.bin").string()},
                false};
    }
    StreamPath write_path() const {
        return {"write of 64 KiB at 0x3F0000",
                {"write", "-a", std::to_string(UNIT), "--contents", e2e::base64(unit_data_)},
                true};
    }

    // Cuts `path` at a page boundary of the sector, inside a page, inside a page's last byte,
    // before the sector (then erased), and in the unit's erase; checks each remains.
    void cut_everywhere(const StreamPath& path) {
        const Cut cuts[] = {
            {"at a page boundary of the sector", BLOCK + 0x800},
            {"inside a page", BLOCK + 0x880},
            {"inside the last byte of a page", BLOCK + 0x8FF},
            {"before the sector, which is erased", BLOCK - 0x100},
            {"inside the erase of the unit", std::nullopt},
        };
        const auto [clean, blocks] = clean_run(path.args);
        const Bytes intended = slice(clean, BLOCK, BLOCK_SIZE);
        ASSERT_EQ(intended, slice(unit_data_, BLOCK - UNIT, BLOCK_SIZE));
        const auto starts = block_starts(path.args, blocks, BLOCK - 0x100, clean);
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(path.name) + ": power cut " + cut.name);
            if (!cut.address && !path.erase_comes_first) {
                continue;  // its unit's erase is not a data block's first operation
            }
            const std::string rule =
                cut.address ? rule_at(starts, *cut.address) : "power-loss:FLASH_DEFL_DATA:1:32768";
            ASSERT_FALSE(rule.empty());
            fs::remove_all(state());
            ModuleRun stopped(start_, {"--fault", rule}, state());
            EXPECT_NE(stopped.updater(path.args).status, 0);
            const Bytes flash = stopped.flash();
            const Bytes after = slice(flash, BLOCK, BLOCK_SIZE);
            ASSERT_NE(after, old_block_) << "the cut missed the block";
            ASSERT_NE(after, intended) << "the cut missed the block";
            // Every backup and edit refused once per path; for the other cuts, that the block
            // is named and restored is what tells them apart.
            expect_named_and_never_spread(flash, &cut == &cuts[0]);
        }
    }

    // The flash a clean run of `args` leaves, and its number of data blocks.
    std::pair<Bytes, std::size_t> clean_run(const std::vector<std::string>& args) {
        fs::remove_all(state());
        const fs::path log = work_ / "clean.log";
        fs::remove(log);
        ModuleRun clean(start_, {"--log", log.string()}, state());
        const auto out = clean.updater(args);
        EXPECT_EQ(out.status, 0) << out.err;
        return {clean.flash(), lines_starting(log, "FLASH_DEFL_DATA ")};
    }

    // How far into the unit the programming gets when power fails right after data block
    // `n` is written (the rule's byte lies past the block's end).
    std::size_t programmed_after(const std::vector<std::string>& args, std::size_t n,
                                 const Bytes& intended) {
        fs::remove_all(state());
        ModuleRun stopped(
            start_, {"--fault", "power-loss:FLASH_DEFL_DATA:" + std::to_string(n) + ":4294967295"},
            state());
        EXPECT_NE(stopped.updater(args).status, 0);
        return first_difference(stopped.flash(), intended, UNIT, UNIT + 0x10000);
    }

    // Where the output of each of the last data blocks begins, back to the one that holds
    // `lowest`: block number and address.
    std::vector<std::pair<std::size_t, std::size_t>> block_starts(
        const std::vector<std::string>& args, std::size_t blocks, std::size_t lowest,
        const Bytes& intended) {
        std::vector<std::pair<std::size_t, std::size_t>> starts;
        for (std::size_t n = blocks; n > 1; --n) {
            starts.emplace_back(n, programmed_after(args, n - 1, intended));
            if (starts.back().second <= lowest) {
                break;
            }
        }
        return starts;
    }

    // The rule that cuts the power at `address`: the data block whose output holds it, and
    // the byte of that block's program.
    static std::string rule_at(const std::vector<std::pair<std::size_t, std::size_t>>& starts,
                               std::size_t address) {
        for (const auto& [n, begin] : starts) {
            if (begin <= address) {
                EXPECT_GT(begin, UNIT) << "block " << n << " starts before the unit";
                return "power-loss:FLASH_DEFL_DATA:" + std::to_string(n) + ":" +
                       std::to_string(address - begin);
            }
        }
        ADD_FAILURE() << "no data block found for " << address;
        return "";
    }

    // The module holds a block cut off by `path`: every later step the block's rules ask for.
    void expect_named_and_never_spread(const Bytes& flash, bool every_refusal) {
        const fs::path good_cb = work_ / "good.cb";
        const fs::path good_bin = work_ / "good.bin";
        const fs::path good_all = work_ / "good-all.bin";
        const std::string good_cb_text = e2e::base64(old_block_) + "\n";
        std::ofstream(good_cb) << good_cb_text;
        write_file(good_bin, old_block_);
        write_file(good_all, start_);
        ModuleRun next(flash, {}, state());

        const auto backup = next.updater({"cb", "-f", good_cb.string()});
        EXPECT_EQ(backup.status, 1);
        EXPECT_EQ(text_of(good_cb), good_cb_text) << "the good backup was overwritten";
        std::smatch named;
        const std::regex restore_hint(
            "Warning: the configuration block looks damaged, as if .* had been cut off while "
            "rewriting it; restore the copy from before with: updater cb -r -f (\\S+)\n");
        ASSERT_TRUE(std::regex_search(backup.err, named, restore_hint)) << backup.err;
        const std::string copy = named[1];

        struct Refusal {
            const char* name;
            std::vector<std::string> args;
            fs::path file;  // left as it was
            std::string expected;
        };
        const Refusal refusals[] = {
            {"copy -p config",
             {"copy", "-p", "config", "-f", good_bin.string()},
             good_bin,
             "Not overwriting " + good_bin.string()},
            {"copy -p all",
             {"copy", "-p", "all", "-f", good_all.string()},
             good_all,
             "Not overwriting " + good_all.string()},
            {"wifi --ssid",
             {"wifi", "--ssid", "other-net"},
             {},
             "The configuration block looks damaged"},
        };
        for (const Refusal& r : refusals) {
            if (!every_refusal) {
                break;
            }
            SCOPED_TRACE(r.name);
            const Bytes kept = r.file.empty() ? Bytes() : e2e::read_file(r.file);
            next.reset();
            const auto out = next.updater(r.args);
            EXPECT_EQ(out.status, 1);
            EXPECT_THAT(out.err, HasSubstr(r.expected));
            if (!r.file.empty()) {
                EXPECT_EQ(e2e::read_file(r.file), kept);
            }
        }

        if (every_refusal) {
            // To a new file the backup is written, with a warning that it holds the damaged
            // block.
            const fs::path fresh = work_ / "fresh.bin";
            fs::remove(fresh);
            next.reset();
            const auto to_new = next.updater({"copy", "-p", "config", "-f", fresh.string()});
            EXPECT_EQ(to_new.status, 0) << to_new.err;
            EXPECT_THAT(to_new.err, HasSubstr("Warning: the backup in " + fresh.string() +
                                              " holds the damaged configuration block"));
            EXPECT_EQ(e2e::read_file(fresh), slice(flash, BLOCK, BLOCK_SIZE));
        }

        next.reset();
        const auto restored = next.updater({"cb", "-r", "-f", copy});
        EXPECT_EQ(restored.status, 0) << restored.err;
        if (every_refusal) {
            next.reset();
            const auto settled = next.updater({"cb", "-f", good_cb.string()});
            EXPECT_EQ(settled.status, 0) << settled.err;
            EXPECT_THAT(settled.err, testing::Not(HasSubstr("damaged")));
            EXPECT_EQ(text_of(good_cb), good_cb_text);
        }
        EXPECT_EQ(slice(next.flash(), BLOCK, BLOCK_SIZE), old_block_);
    }

    Bytes start_;
    Bytes old_block_;
    Bytes unit_data_;
};

// Cut at byte resolution in each path that rewrites the block inside a longer stream: each
// cut leaves a block that is named damaged, is never backed up over a good file nor edited, and
// is restored byte for byte from the copy the warning names.
TEST_F(StreamCut, APackageOverTheBlocksUnitCutAnywhereInTheBlockIsNamedAndNeverSpread) {
    cut_everywhere(package_path());
}

TEST_F(StreamCut, ACopyRestoreOfAllCutAnywhereInTheBlockIsNamedAndNeverSpread) {
    cut_everywhere(copy_path());
}

TEST_F(StreamCut, AWriteOverTheBlocksUnitCutAnywhereInTheBlockIsNamedAndNeverSpread) {
    cut_everywhere(write_path());
}

// A change made while an entry is pending by something that is not a cut - the module's
// firmware clearing its force_update flag or storing another SSID - is not called damage: the
// next run says the block changed, backs it up and edits it as any other.
TEST_F(StreamCut, AChangeLikeTheFirmwaresIsNotCalledDamage) {
    constexpr std::size_t FORCE_UPDATE = 497;
    constexpr std::size_t SSID = 54;
    Bytes start = start_;
    start[BLOCK + FORCE_UPDATE] = 0x01;
    Bytes new_block = noise(BLOCK_SIZE, 99);
    new_block[FORCE_UPDATE] = 0x01;
    std::ofstream(work_ / "new.cb") << e2e::base64(new_block) << "\n";
    const std::vector<std::string> restore = {"cb", "-r", "-f", (work_ / "new.cb").string()};

    struct Stop {
        const char* name;
        const char* rule;
        bool changed;  // the block the stop leaves is the new one
    };
    const Stop stops[] = {
        {"before the write, the old block kept", "power-loss:FLASH_DEFL_BEGIN:1", false},
        {"after the write, before its check", "power-loss:SPI_FLASH_MD5:2", true},
    };
    struct Change {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    const Change changes[] = {
        {"force_update cleared", [&](Bytes& block) { block[FORCE_UPDATE] = 0x00; }},
        {"another SSID",
         [&](Bytes& block) {
             const std::string ssid = "field-net";
             std::fill_n(block.begin() + SSID, 33, 0x00);
             std::copy(ssid.begin(), ssid.end(), block.begin() + SSID);
         }},
    };
    for (const Stop& stop : stops) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(stop.name) + ", then " + change.name);
            fs::remove_all(state());
            ModuleRun stopped(start, {"--fault", stop.rule}, state());
            EXPECT_NE(stopped.updater(restore).status, 0);
            Bytes flash = stopped.flash();
            ASSERT_EQ(slice(flash, BLOCK, BLOCK_SIZE),
                      stop.changed ? new_block : slice(start, BLOCK, BLOCK_SIZE));
            ASSERT_TRUE(fs::exists(journal() / "pending.entry"));

            Bytes block = slice(flash, BLOCK, BLOCK_SIZE);
            change.apply(block);
            std::copy(block.begin(), block.end(), flash.begin() + BLOCK);
            const fs::path good = work_ / "good.cb";
            std::ofstream(good) << e2e::base64(old_block_) << "\n";
            ModuleRun next(flash, {}, state());
            const auto backup = next.updater({"cb", "-f", good.string()});
            EXPECT_EQ(backup.status, 0) << backup.err;
            EXPECT_THAT(backup.err,
                        HasSubstr("Warning: the configuration block changed after `cb -r`"));
            EXPECT_THAT(backup.err, testing::Not(HasSubstr("damaged")));
            EXPECT_EQ(text_of(good), e2e::base64(block) + "\n");
            next.reset();
            const auto edit = next.updater({"wifi", "--ssid", "lab-net"});
            EXPECT_EQ(edit.status, 0) << edit.err;
        }
    }
}

// A package that rewrites the sector twice: a cut in the erase of its second rewrite sets bits
// of the first one's bytes, which are neither the old block nor the package's last; the entry's
// stage for the state in between still names it damaged.
TEST_F(StreamCut, APackageRewritingTheBlockTwiceCutInItsSecondRewriteIsNamedDamaged) {
    const Bytes first = never_erased(noise(BLOCK_SIZE, 41));
    const Bytes second = never_erased(noise(BLOCK_SIZE, 42));
    write_file(work_ / "twice.pkg",
               testing_support::build_package(
                   {PackageMember::text("script_4MB",
                                        R"({"version": "1.0.0", "script": [["o", "0x3FF000", )"
                                        R"("a.bin"], ["o", "0x3FF000", "b.bin"]]})"),
                    PackageMember::bytes("a.bin", first), PackageMember::bytes("b.bin", second)}));
    const std::vector<std::string> args = {"flash", "-t", (work_ / "twice.pkg").string()};
    const auto [clean, blocks] = clean_run(args);
    ASSERT_EQ(slice(clean, BLOCK, BLOCK_SIZE), second);
    ASSERT_EQ(blocks, 2u) << "one data block for each rewrite";

    struct Case {
        const char* name;
        const char* rule;
    };
    const Case cases[] = {
        {"half way through the second erase", "power-loss:FLASH_DEFL_DATA:2:2048"},
        {"early in the second erase", "power-loss:FLASH_DEFL_DATA:2:64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state());
        ModuleRun stopped(start_, {"--fault", c.rule}, state());
        EXPECT_NE(stopped.updater(args).status, 0);
        const Bytes flash = stopped.flash();
        const Bytes after = slice(flash, BLOCK, BLOCK_SIZE);
        ASSERT_TRUE(after != old_block_ && after != first && after != second);

        const fs::path good = work_ / "good.cb";
        const std::string good_text = e2e::base64(old_block_) + "\n";
        std::ofstream(good) << good_text;
        ModuleRun next(flash, {}, state());
        const auto backup = next.updater({"cb", "-f", good.string()});
        EXPECT_EQ(backup.status, 1);
        EXPECT_THAT(backup.err, HasSubstr("looks damaged, as if `flash` on"));
        EXPECT_EQ(text_of(good), good_text);
    }
}

// Each virtual module is its own: without --mac, esp32sim takes its MAC from its flash file's
// real path, so a fresh module never finds another module's journal.
TEST_F(PowerCut, EachFlashFileIsAModuleOfItsOwnWithAStableMac) {
    auto wmac_of = [&](const fs::path& flash) {
        e2e::SimLauncher sim({"--flash", flash.string(), "--boot", "download"});
        const auto out = e2e::run_updater({"--ftdi", "-p", sim.read_port(), "wmac"},
                                          {{"XDG_STATE_HOME", state().string()}});
        EXPECT_EQ(out.status, 0) << out.err;
        return out.out;
    };
    fs::create_directory(work_ / "a");
    fs::create_directory(work_ / "b");
    const std::string first = wmac_of(work_ / "a" / "flash.bin");
    EXPECT_THAT(first, testing::MatchesRegex("(.|\n)*WMAC=240AC4[0-9A-F]{6}\n(.|\n)*"));
    EXPECT_NE(wmac_of(work_ / "b" / "flash.bin"), first);
    fs::create_directory_symlink(work_ / "a", work_ / "link");
    EXPECT_EQ(wmac_of(work_ / "link" / "flash.bin"), first) << "the same file, another name";
}

// The journal is only for a module whose flash holds the block's sector.
TEST_F(PowerCut, ATwoMegabyteModuleHasNothingToJournalAndIsErased) {
    e2e::ModuleSim sim("2MB", {"--mac", MAC});
    const auto out = e2e::run_updater({"--ftdi", "-p", sim.port(), "erase_all"},
                                      {{"XDG_STATE_HOME", state().string()}});
    EXPECT_EQ(out.status, 0) << out.err;
    sim.stop();
    EXPECT_TRUE(e2e::all_bytes(sim.flash(), 0, 2 * e2e::MiB, 0xFF));
    EXPECT_FALSE(fs::exists(journal()));
}

// An erase the user asked for: no blank-block warning for the blank the run made, and one line
// naming the copy from before it.
TEST_F(PowerCut, AnEraseOfTheBlockNamesTheCopyFromBeforeItAndDoesNotWarnOfItsOwnBlank) {
    const Bytes start = initial_flash();
    Bytes fs_image(0x80000, 0x5A);
    write_file(
        work_ / "erase-and-fs.pkg",
        testing_support::build_package(
            {PackageMember::text("script_4MB", R"({"version": "1.0.0", "partitions": )"
                                               R"({"fs": ["0x380000", "0x80000"]}, "script": )"
                                               R"([["e", "config"], ["w", "fs", "fs.bin"]]})"),
             PackageMember::bytes("fs.bin", fs_image)}));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"erase_all", {"erase_all"}},
        {"a package erasing the block", {"flash", "-t", (work_ / "erase-and-fs.pkg").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(state());
        ModuleRun run(start, {}, state());
        const auto first = run.updater(c.args);
        ASSERT_EQ(first.status, 0) << first.err;
        const auto copies = journal_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_THAT(first.err, HasSubstr("The configuration block from before the erase is kept "
                                         "in " +
                                         copies[0].string()));
        EXPECT_THAT(first.err, testing::Not(HasSubstr("is blank")));
        // Again, on the blank block: still no warning of a blank the user asked for.
        run.reset();
        const auto again = run.updater(c.args);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_THAT(again.err, testing::Not(HasSubstr("is blank")));
        EXPECT_TRUE(e2e::all_bytes(run.flash(), BLOCK, BLOCK + BLOCK_SIZE, 0xFF));
    }
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define JOURNAL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JOURNAL_UNDER_ASAN 1
#endif
#endif

std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A run started in the background, its output kept in files.
struct BackgroundRun {
    pid_t pid = 0;
    fs::path err;
    int wait() const { return e2e::wait_for_exit(pid, 30s); }
};

BackgroundRun start_updater(const std::vector<std::string>& args, const fs::path& state,
                            const fs::path& err) {
    std::vector<std::string> argv = {UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string env_text = "XDG_STATE_HOME=" + state.string();
    std::vector<char*> envp = {const_cast<char*>(env_text.c_str()), nullptr};
    return {e2e::spawn_to_files(argv, "/dev/null", err.string(), envp.data()), err};
}

void wait_for_line(const fs::path& log, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (lines_starting(log, prefix) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(lines_starting(log, prefix), 0u) << "the module never received " << prefix;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

// Two cloned modules (one MAC, so one journal) on two ports, two processes: the second waits
// while the first rewrites its block, and neither reads nor settles the first's entry before
// that change is done.
TEST_F(PowerCut, TwoRunsOnModulesWithOneMacTakeTurnsAndTheSecondLeavesTheFirstsChangeAlone) {
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    const fs::path log_a = work_ / "a.log";
    ModuleRun a(start, {"--fault", "stall:FLASH_DEFL_DATA:1:1500", "--log", log_a.string()},
                state());
    ModuleRun b(start, {}, state());

    const auto first =
        start_updater(a.command({"wifi", "--ssid", "lab-net"}), state(), work_ / "a.err");
    ASSERT_NE(first.pid, 0);
    wait_for_line(log_a, "FLASH_DEFL_DATA ");  // inside the rewrite: its entry is pending
    ASSERT_TRUE(fs::exists(journal() / "pending.entry"));
    const auto second = b.updater({"cb", "-f", (work_ / "good.cb").string()});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count_of(second.err, "Waiting for another updater run (`wifi`, process " +
                                       std::to_string(first.pid) +
                                       ") to finish with this module's configuration block (at "
                                       "most 10 s)\n"),
              1u)
        << second.err;
    EXPECT_THAT(second.err, testing::Not(HasSubstr("did not happen")));
    EXPECT_EQ(text_of(work_ / "good.cb"), e2e::base64(old_block) + "\n");

    EXPECT_EQ(first.wait(), 0) << text_of(first.err);
    EXPECT_NE(slice(a.flash(), BLOCK, BLOCK_SIZE), old_block);
    EXPECT_FALSE(fs::exists(journal() / "pending.entry")) << "the change was seen through";
}

TEST_F(PowerCut, ARunKeptWaitingTooLongFailsNamingTheOtherRunBeforeItTouchesTheBlock) {
    const Bytes start = initial_flash();
    const fs::path log_a = work_ / "a.log";
    const fs::path log_b = work_ / "b.log";
    ModuleRun a(start, {"--fault", "stall:FLASH_DEFL_DATA:1:500", "--log", log_a.string()},
                state());
    ModuleRun b(start, {"--log", log_b.string()}, state());
    const auto first =
        start_updater(a.command({"wifi", "--ssid", "lab-net"}), state(), work_ / "a.err");
    ASSERT_NE(first.pid, 0);
    wait_for_line(log_a, "FLASH_DEFL_DATA ");
    // Held still inside its rewrite, lock and all, for as long as the other run waits.
    kill(first.pid, SIGSTOP);

    // A command that does not read the block does not wait.
    const auto mac = b.updater({"wmac"});
    EXPECT_EQ(mac.status, 0) << mac.err;
    EXPECT_THAT(mac.err, testing::Not(HasSubstr("Waiting")));
    b.reset();

    const auto waited = b.updater({"cb", "-f", (work_ / "good.cb").string()});
    EXPECT_EQ(waited.status, 1);
    EXPECT_THAT(
        waited.err,
        HasSubstr("Exception: Another updater run (`wifi`, process " + std::to_string(first.pid) +
                  ") still works on this module's configuration block after 10 s; this "
                  "run has not touched it. Try again once that run has ended (the lock is " +
                  (journal() / ".lock").string() + ")"));
    EXPECT_EQ(lines_starting(log_b, "READ_FLASH"), 0u) << "the block was read";
    EXPECT_FALSE(fs::exists(work_ / "good.cb"));
    kill(first.pid, SIGKILL);
    first.wait();
}

// A write the flash refuses never begins, so it leaves no entry for the next run to talk about.
TEST_F(PowerCut, AWriteRefusedAsTooLargeLeavesNoEntry) {
    const Bytes start = initial_flash();
    ModuleRun run(start, {}, state());
    const auto refused =
        run.updater({"write", "-a", "4192256", "--contents", e2e::base64(noise(0x1000, 8))});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("does not fit"));
    EXPECT_FALSE(fs::exists(journal() / "pending.entry"));
    run.reset();
    const auto next = run.updater({"wifi"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_THAT(next.err, testing::Not(HasSubstr("did not happen")));
    EXPECT_TRUE(run.flash() == start);
}

// The copies' order does not follow the computer's clock: with the clock 400 days behind, the
// copy saved before an erase is the newest, kept, and the one the hints name.
TEST_F(PowerCut, WithTheClockFarBehindTheCopyBeforeAnEraseIsKeptAndNamed) {
#if defined(JOURNAL_UNDER_ASAN)
    GTEST_SKIP() << "faketime's LD_PRELOAD does not mix with the address sanitizer";
#else
    if (!fs::exists("/usr/bin/faketime")) {
        GTEST_SKIP() << "faketime is not installed";
    }
    const Bytes start = initial_flash();
    const Bytes old_block = slice(start, BLOCK, BLOCK_SIZE);
    // A full journal of an earlier version's copies, named by today's time.
    fs::create_directories(journal());
    for (int i = 0; i < 8; ++i) {
        std::ofstream(journal() / ("2027-01-0" + std::to_string(i + 1) + "T00-00-00.000Z.cb"))
            << e2e::base64(noise(BLOCK_SIZE, 300 + i)) << "\n";
    }
    ModuleRun run(start, {}, state());
    std::vector<std::string> behind = {"-f", "-400d", UPDATER_BINARY};
    const auto erase = run.command({"erase_all"});
    behind.insert(behind.end(), erase.begin(), erase.end());
    const auto erased = e2e::run_program(
        "/usr/bin/faketime", behind,
        {{"XDG_STATE_HOME", state().string()}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
    ASSERT_EQ(erased.status, 0) << erased.err;
    std::smatch kept;
    ASSERT_TRUE(
        std::regex_search(erased.err, kept, std::regex("from before the erase is kept in (\\S+);")))
        << erased.err;
    const fs::path copy = kept[1].str();
    ASSERT_TRUE(fs::exists(copy)) << "the copy was pruned in the run that saved it";
    EXPECT_EQ(text_of(copy), e2e::base64(old_block) + "\n");
    EXPECT_THAT(copy.filename().string(), testing::StartsWith("000001-2025-"));
    EXPECT_EQ(journal_copies().size(), 8u);

    run.reset();
    const auto shown = run.updater({"wifi"});
    EXPECT_THAT(shown.err, HasSubstr("the last copy saved on this computer is " + copy.string()));
#endif
}

// Under a file-size limit a backup or a journal copy fails as a write error naming the file, and
// leaves no temporary file behind.
TEST_F(PowerCut, AFileSizeLimitEndsInACleanWriteError) {
    const Bytes start = initial_flash();
    ModuleRun run(start, {}, state());
    auto limited = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-c", "ulimit -f 4; exec \"$0\" \"$@\"", UPDATER_BINARY};
        const auto rest = run.command(args);
        all.insert(all.end(), rest.begin(), rest.end());
        const auto out = e2e::run_program("/bin/sh", all, {{"XDG_STATE_HOME", state().string()}});
        run.reset();
        return out;
    };
    fs::create_directory(work_ / "out");
    const auto backup = limited({"copy", "-p", "nvs", "-f", (work_ / "out" / "nvs.bin").string()});
    EXPECT_EQ(backup.status, 1) << backup.err;
    EXPECT_THAT(backup.err, HasSubstr((work_ / "out" / "nvs.bin").string()));
    EXPECT_THAT(backup.err, HasSubstr("File too large"));
    EXPECT_TRUE(files_in(work_ / "out").empty()) << "a temporary file was left";

    const auto change = limited({"wifi", "--ssid", "lab-net"});
    EXPECT_EQ(change.status, 1) << change.err;
    EXPECT_THAT(change.err,
                HasSubstr("Exception: Cannot save a copy of the configuration block to "));
    EXPECT_THAT(change.err, HasSubstr("File too large"));
    EXPECT_EQ(files_in(journal()), std::vector<std::string>{".lock"});
    EXPECT_TRUE(run.flash() == start);
}

// An erase of a block that is blank already: cut or not, the block stays blank, so nothing is
// journaled and the next run claims nothing about it.
TEST_F(PowerCut, AnEraseOfABlankBlockCutByAPowerLossLeavesNothingToClaim) {
    Bytes start = initial_flash();
    std::fill(start.begin() + BLOCK, start.begin() + BLOCK + BLOCK_SIZE, 0xFF);
    ModuleRun cut(start, {"--fault", "power-loss:ERASE_FLASH:1"}, state());
    EXPECT_NE(cut.updater({"erase_all"}).status, 0);
    EXPECT_FALSE(fs::exists(journal() / "pending.entry"));
    ModuleRun next(cut.flash(), {}, state());
    const auto shown = next.updater({"wifi"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.err, testing::Not(HasSubstr("erase_all")));
}

// The programmer's connection, link speed and retries, run through the built updater against
// esp32sim: PIC mode with the bridge on the same port, the speed switches seen in the module's
// command log, and failures injected with --fault. Every run has a deadline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/module_sim.h"
#include "package_builder.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string PRODUCT_LINE = "Product ID: 10 HW Version: 3 FW Version: 0.0.12\n";
// Both expected lines carry their newline, because tests join them to the mode line and compare
// the result with the whole of stdout.
const std::string CHIP = "ESP32-D0WD-V3 (revision v3.0)\n";

// A module whose command log the test reads: the log file lives in its own temporary folder.
class LoggedSim {
  public:
    // The initializers run in member order: the folder, then the log path inside it, then the
    // simulator, whose arguments are built from that path. `extra` holds further simulator options
    // such as faults, and `size` is the flash size.
    explicit LoggedSim(std::vector<std::string> extra = {}, const std::string& size = "4MB")
        : log_(log_dir_ / "sim.log"), sim_(size, with_log(std::move(extra), log_)) {}

    e2e::ModuleSim& sim() { return sim_; }

    // The updater in PIC mode on this module's port.
    e2e::Outcome pic(std::vector<std::string> args, std::chrono::seconds deadline = 30s) {
        // The mode and port go in front of the caller's arguments, so {"-v", "chip_id"} runs as
        // --pic -p <port> -v chip_id.
        args.insert(args.begin(), {"--pic", "-p", sim_.port()});
        return e2e::run_updater(args, {}, deadline);
    }
    e2e::Outcome ftdi(std::vector<std::string> args) { return sim_.updater(std::move(args), 30s); }

    // Each call reads the file afresh, so the result is a snapshot that does not follow a module
    // still writing. A log that cannot be opened gives an empty list.
    std::vector<std::string> log() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The simulator logs a bridge reset after its reply, so a run can end before the line is
    // written: wait a little for the last line to become `line`.
    bool log_ends_with(const std::string& line) const {
        // 200 tries with 10 ms between them give the simulator roughly two seconds before the
        // check fails.
        for (int i = 0; i < 200; ++i) {
            auto lines = log();
            // Only the last line counts: the same text earlier in the log does not satisfy the
            // check.
            if (!lines.empty() && lines.back() == line)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The log lines that begin with `prefix`, in order.
    std::vector<std::string> log_of(const std::string& prefix) const {
        std::vector<std::string> picked;
        for (const auto& line : log())
            if (line.rfind(prefix, 0) == 0)
                picked.push_back(line);
        return picked;
    }

  private:
    // Static because it runs while the object is still being built, before `sim_` exists, so it
    // may use nothing but its arguments.
    static std::vector<std::string> with_log(std::vector<std::string> extra,
                                             const std::filesystem::path& log) {
        extra.insert(extra.end(), {"--log", log.string()});
        return extra;
    }

    // Declared in this order so that the module ends before its log's folder goes.
    testing_support::TempDir log_dir_{"updater-e2e-log"};
    std::filesystem::path log_;
    e2e::ModuleSim sim_;
};

// A pseudo-terminal that nobody serves: whatever is sent to it is read and dropped, and
// nothing ever answers.
class SilentPort {
  public:
    SilentPort() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // The client side can be opened only after both grantpt and unlockpt have succeeded. If
        // any step fails, `name_` stays empty, which a test can check before using the port.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0)
            name_ = ptsname(master_);
        // Started in the constructor body, when every member, including the stop flag declared
        // before it, is already initialized. The thread holds `this`, so the object has to stay in
        // place until the destructor joins it.
        drain_ = std::thread([this] {
            char buffer[512];
            pollfd p{master_, POLLIN, 0};
            // The 20 ms poll timeout bounds how long the thread takes to notice the stop flag.
            // With a descriptor of -1, poll ignores the entry and simply times out, so the loop
            // still ends properly.
            while (!stop_) {
                // poll reports a hang-up even though only POLLIN was asked for, and the read then
                // fails at once. Without the sleep the loop would spin at full speed until a
                // client opens the port.
                if (poll(&p, 1, 20) > 0 && read(master_, buffer, sizeof buffer) <= 0)
                    std::this_thread::sleep_for(20ms);  // no client yet (hang-up)
            }
        });
    }
    ~SilentPort() {
        // The order matters: the flag lets the loop end, the join waits for it, and only then is
        // the descriptor closed, so the thread never polls a closed one. Destroying a thread that
        // was not joined would terminate the process.
        stop_ = true;
        drain_.join();
        if (master_ >= 0)
            close(master_);
    }
    const std::string& name() const { return name_; }

  private:
    int master_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// Finds a whole line equal to `line` at or after `from` and returns its position counted from the
// start of the log. A missing line gives lines.size(), so callers compare the result with the
// size. `from` must not exceed the size.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line,
                     std::size_t from = 0) {
    auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line);
    return static_cast<std::size_t>(it - lines.begin());
}

// Matches `needle` anywhere in a line, unlike log_of, which accepts it only at the beginning.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> picked;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            picked.push_back(line);
    return picked;
}

// --- PIC mode -------------------------------------------------------------------------------

TEST(PicMode, CommandsThroughTheBridgeShowTheProductLineOnlyWithDebugOrVerbose) {
    struct Case {
        std::vector<std::string> options;
        std::string command;
        bool product_line;
        std::string result;  // what the command prints (empty for exit)
    };
    const std::vector<Case> cases = {
        {{}, "chip_id", false, CHIP},
        {{"-v"}, "chip_id", true, CHIP},
        {{"-d"}, "wmac", true, "WMAC=240AC4000001\n"},
        {{}, "wmac", false, "WMAC=240AC4000001\n"},
        {{}, "exit", false, ""},
        {{"-v"}, "exit", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (c.options.empty() ? "" : " " + c.options[0]));
        // A fresh module for each case keeps the log to one run. The MAC given here is what wmac
        // has to print, as 240AC4000001 without the colons.
        LoggedSim m({"--bridge", "--mac", "24:0A:C4:00:00:01"});
        auto args = c.options;
        args.push_back(c.command);
        auto run = m.pic(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, StartsWith("Running in PIC mode\n"));
        // Comparing two booleans checks both directions: the product line must be there when
        // expected and absent when not.
        EXPECT_EQ(run.out.find(PRODUCT_LINE) != std::string::npos, c.product_line) << run.out;
        EXPECT_THAT(run.out, HasSubstr(c.result));
        // Without the product line the output is fully known, so it is compared exactly. This is
        // also what gives the plain exit case its force, since an empty result is a substring of
        // anything.
        if (!c.product_line) {
            EXPECT_EQ(run.out, "Running in PIC mode\n" + c.result);
        }

        // Entered through the bridge (download reset before the first SYNC), left through it
        // with a reset into the application after the last command.
        auto log = m.log();
        std::size_t entered = index_of(log, "RESET download");
        // Asserted first because a missing line yields log.size(), which would make the order
        // check below meaningless.
        ASSERT_LT(entered, log.size());
        EXPECT_LT(entered, index_of(log, "SYNC"));
        // Reads the log again instead of using the copy above, which may have been taken before
        // the final reset was written.
        EXPECT_TRUE(m.log_ends_with("RESET app"));
    }
}

TEST(PicMode, WithoutABridgeTheLoaderIsReachedWithoutAReset) {
    LoggedSim m;  // ROM loader, no bridge: the requests go unanswered
    // With -v the product line would appear if a bridge had answered, as the cases above show, so
    // its absence means that no reply was used.
    auto run = m.pic({"-v", "chip_id"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(CHIP));
    EXPECT_THAT(run.out, Not(HasSubstr("Product ID")));
    EXPECT_THAT(m.log_of("RESET"), ElementsAre("RESET download")) << "only the power-on start";
}

TEST(PicMode, APortWhereNothingAnswersIsAConnectionFailure) {
    SilentPort port;
    ASSERT_FALSE(port.name().empty());
    // The deadline is twice the usual 30 s, leaving time for the connection attempts to run out so
    // that the updater ends by itself.
    auto run = e2e::run_updater({"--pic", "-p", port.name(), "chip_id"}, {}, 60s);
    EXPECT_EQ(run.status, 2) << "-1 means it was still running at the deadline";
    EXPECT_THAT(run.err,
                StartsWith("Exception: Failed to connect to ESP32: No serial data received."));
    EXPECT_EQ(run.out, "Running in PIC mode\n");
}

TEST(PicMode, AFailureAfterConnectingLeavesProgrammingModeWithStatus1) {
    // Every write attempt fails; the first failure is reported, then the bridge resets the
    // module into its application.
    LoggedSim m({"--bridge", "--fault", "error:FLASH_DEFL_BEGIN:1:0xC1", "--fault",
                 "error:FLASH_DEFL_BEGIN:2", "--fault", "error:FLASH_DEFL_BEGIN:3"});
    // The contents are base64 for "hello", five bytes, and 4096 is 0x1000, the address checked at
    // the end. Only the first fault names an error code, so its message can be told from the later
    // ones.
    auto run = m.pic({"-d", "write", "-a", "4096", "--contents", "aGVsbG8="});
    EXPECT_EQ(run.status, 1) << run.err;
    auto attempts = lines_with(run.err, "Exception in write: ");
    ASSERT_EQ(attempts.size(), 3u) << run.err;
    EXPECT_NE(attempts[0], attempts[1]) << "the fault codes differ";
    // Cutting the prefix leaves the bare error text of the first attempt. The closing "Exception:
    // " line must carry exactly that text and not the error of the last attempt.
    const std::string first = attempts[0].substr(std::string("Exception in write: ").size());
    EXPECT_THAT(run.err, HasSubstr("\nException: " + first + "\n"));
    EXPECT_EQ(m.log_of("FLASH_DEFL_BEGIN").size(), 3u);
    EXPECT_TRUE(m.log_ends_with("RESET app"));
    // The simulated flash starts out as 0x00, so zeros in the five target bytes show that they
    // were neither erased nor written.
    EXPECT_TRUE(e2e::all_bytes(m.sim().flash(), 0x1000, 0x1005, 0x00));
}

// --- link speed -----------------------------------------------------------------------------

TEST(LinkSpeed, At115200NothingSwitches) {
    LoggedSim m;
    const testing_support::TempDir dir("updater-e2e-cb");
    std::filesystem::path file = dir / "block.cb";
    auto run = m.ftdi({"-s", "115200", "cb", "-b", "-f", file.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(m.log_of("CHANGE_BAUDRATE").empty());
    // Without this, a run that never touched the flash would also pass the check for no speed
    // switches.
    EXPECT_FALSE(m.log_of("READ_FLASH").empty()) << "the backup read the block";
    std::filesystem::remove_all(file.parent_path());
}

TEST(LinkSpeed, ReadsRunAt230400AndGoBackInBothModes) {
    for (bool pic : {false, true}) {
        SCOPED_TRACE(pic ? "PIC" : "FTDI");
        LoggedSim m(pic ? std::vector<std::string>{"--bridge"} : std::vector<std::string>{});
        const testing_support::TempDir dir("updater-e2e-cb");
        std::filesystem::path file = dir / "block.cb";
        std::vector<std::string> args = {"cb", "-b", "-f", file.string()};
        auto run = pic ? m.pic(args) : m.ftdi(args);
        EXPECT_EQ(run.status, 0) << run.err;
        // No -s is given here: the link goes up to 921600, down to 230400 for the read, and up
        // again afterwards.
        EXPECT_THAT(m.log_of("CHANGE_BAUDRATE"),
                    ElementsAre("CHANGE_BAUDRATE 921600", "CHANGE_BAUDRATE 230400",
                                "CHANGE_BAUDRATE 921600"));
        // The read itself happened between the two switches.
        auto log = m.log();
        std::size_t down = index_of(log, "CHANGE_BAUDRATE 230400");
        // log.size() stands for "not found", and the loop stops at the first READ_FLASH after the
        // switch down. If there is none, the comparison below fails, because index_of never
        // returns more than the size.
        std::size_t read = log.size();
        for (std::size_t i = down; i < log.size() && read == log.size(); ++i)
            if (log[i].rfind("READ_FLASH ", 0) == 0)
                read = i;
        // The search starts at `down` because 921600 also appears earlier, in the first switch.
        // With switches at positions 5, 9 and 14 and the read at 11, the check is 11 < 14.
        EXPECT_LT(read, index_of(log, "CHANGE_BAUDRATE 921600", down));
        std::filesystem::remove_all(file.parent_path());
    }
}

// The link speed of every READ_FLASH in a run's log: 115200 until a CHANGE_BAUDRATE.
std::vector<std::uint32_t> read_speeds(const std::vector<std::string>& log) {
    std::uint32_t speed = 115200;
    std::vector<std::uint32_t> speeds;
    for (const auto& line : log) {
        // The prefix with its space is 16 characters long, so substr(16) starts at the number:
        // "CHANGE_BAUDRATE 230400" gives 230400. That speed then applies to each later read until
        // the next switch.
        if (line.rfind("CHANGE_BAUDRATE ", 0) == 0)
            speed = static_cast<std::uint32_t>(std::stoul(line.substr(16)));
        else if (line.rfind("READ_FLASH ", 0) == 0)
            speeds.push_back(speed);
    }
    return speeds;
}

TEST(LinkSpeed, TheBytesAPartSectorWriteKeepsAreReadAt230400InBothModes) {
    struct Case {
        const char* name;
        bool pic;
        std::vector<std::string> args;
    };
    const testing_support::TempDir dir("updater-e2e-cb");
    const std::filesystem::path short_block = dir / "short.cb";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a run opens it. Its 100 bytes are fewer than the 4096 of the block at 0x3FF000..0x3FFFFF, so
    // a restore has bytes to keep.
    std::ofstream(short_block) << e2e::base64(std::vector<std::uint8_t>(100, 0x42)) << "\n";
    // "QUJD" is base64 for the three bytes "ABC". Written at 8192, the start of a 4096-byte
    // sector, they leave 4093 bytes that must survive the erase and so have to be read first.
    const std::vector<Case> cases = {
        {"write, FTDI", false, {"write", "-a", "8192", "--contents", "QUJD"}},
        {"write, PIC", true, {"write", "-a", "8192", "--contents", "QUJD"}},
        {"a short cb restore", false, {"cb", "-r", "-f", short_block.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggedSim m(c.pic ? std::vector<std::string>{"--bridge"} : std::vector<std::string>{});
        auto run = c.pic ? m.pic(c.args) : m.ftdi(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto speeds = read_speeds(m.log());
        // An empty list would let the loop below pass without checking a single read.
        EXPECT_FALSE(speeds.empty()) << "the kept bytes were read";
        for (std::uint32_t speed : speeds)
            EXPECT_LE(speed, 230400u);
    }
    std::filesystem::remove_all(short_block.parent_path());
}

TEST(SmallFlash, A2MBModuleIsToldItHasNoBlockOrFileSystemAreaBeforeAnythingIsSent) {
    const testing_support::TempDir dir("updater-e2e-cb");
    const std::filesystem::path file = dir / "block.cb";
    // A 2 MB flash ends at 0x1FFFFF, so this block and the file-system area in the third case both
    // lie wholly beyond it.
    const std::string no_block =
        "Exception: The module's flash (2 MB) has no configuration block at 0x3FF000..0x3FFFFF\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"wifi"}, no_block},
        {{"cb", "-b", "-f", file.string()}, no_block},
        {{"erase_fs"},
         "Exception: The module's flash (2 MB) has no file-system area at 0x380000..0x3FEFFF\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.front());
        LoggedSim m({}, "2MB");
        auto run = m.ftdi(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr(message));
        // The refusal has to come before any flash command: neither a read nor an erase may reach
        // the module.
        EXPECT_TRUE(m.log_of("READ_FLASH").empty());
        EXPECT_TRUE(m.log_of("ERASE_REGION").empty());
    }
    // The refused backup must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(file.parent_path());
}

// --- retries --------------------------------------------------------------------------------

TEST(Retries, AWriteThatFailsOnceIsTriedAgain) {
    // The number at the end of a fault picks which occurrence of the command fails, so here the
    // first FLASH_DEFL_BEGIN fails and the second goes through.
    LoggedSim m({"--fault", "error:FLASH_DEFL_BEGIN:1"});
    auto run = m.ftdi({"-d", "write", "-a", "4096", "--contents", "aGVsbG8="});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.err, "Exception in write: ").size(), 1u) << run.err;
    // The colon makes the difference: "Exception in write: " does not contain "Exception: ", so
    // the report of the retried attempt is allowed while a final error is not.
    EXPECT_THAT(run.err, Not(HasSubstr("Exception: ")));
    EXPECT_THAT(run.out, HasSubstr("Board programmed successfully\n"));
    auto flash = m.sim().flash();
    EXPECT_EQ(std::string(flash.begin() + 0x1000, flash.begin() + 0x1005), "hello");
}

TEST(Retries, AnEraseFailingThreeTimesStopsBeforeTheNextSection) {
    // On 8 MB the file-system area is erased in eight sections from 0x400000.
    LoggedSim m({"--fault", "error:ERASE_REGION:1", "--fault", "error:ERASE_REGION:2", "--fault",
                 "error:ERASE_REGION:3"},
                "8MB");
    auto run = m.ftdi({"erase_fs"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Exception: ERASE_REGION failed"));
    // All three requests name the same section; a fourth at 0x00480000 would mean that the run
    // went on after giving up.
    EXPECT_THAT(m.log_of("ERASE_REGION"), ElementsAre("ERASE_REGION 0x00400000 0x00080000",
                                                      "ERASE_REGION 0x00400000 0x00080000",
                                                      "ERASE_REGION 0x00400000 0x00080000"));
    EXPECT_TRUE(e2e::all_bytes(m.sim().flash(), 0x400000, 0x800000, 0x00)) << "nothing erased";
}

TEST(Retries, AnEraseChunkFailingThreeTimesStopsBeforeTheNextChunk) {
    // An 8 MB erase at an offset is cut into chunks of 0x380000 bytes at most.
    using testing_support::PackageMember;
    const std::string script = R"({"version": "1.0.0", "script": [["e", "0x0", "0x800000"]]})";
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing" : "passing");
        std::vector<std::string> faults;
        if (failing) {
            faults = {"--fault", "error:ERASE_REGION:1", "--fault", "error:ERASE_REGION:2",
                      "--fault", "error:ERASE_REGION:3"};
        }
        LoggedSim m(faults, "8MB");
        const auto package = m.sim().dir() / "erase.pkg";
        const auto bytes =
            testing_support::build_package({PackageMember::text("script_8MB", script)});
        // The package is binary and written through a temporary stream, which is closed before the
        // updater starts.
        std::ofstream(package, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        auto run = m.ftdi({"-q", "flash", "-t", package.string()});
        auto erases = m.log_of("ERASE_REGION");
        if (failing) {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_THAT(erases, ElementsAre("ERASE_REGION 0x00000000 0x00380000",
                                            "ERASE_REGION 0x00000000 0x00380000",
                                            "ERASE_REGION 0x00000000 0x00380000"));
            // Everything past the first chunk keeps its initial 0x00, where an erase would have
            // left 0xFF.
            EXPECT_TRUE(e2e::all_bytes(m.sim().flash(), 0x380000, 0x800000, 0x00));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            // The chunks join without a gap: 0x380000 + 0x380000 = 0x700000, and the remaining
            // 0x100000 bytes reach 0x800000.
            EXPECT_THAT(erases, ElementsAre("ERASE_REGION 0x00000000 0x00380000",
                                            "ERASE_REGION 0x00380000 0x00380000",
                                            "ERASE_REGION 0x00700000 0x00100000"));
        }
    }
}

TEST(Retries, AnEraseFailingTwiceGoesOn) {
    LoggedSim m({"--fault", "error:ERASE_REGION:1", "--fault", "error:ERASE_REGION:2"}, "8MB");
    auto run = m.ftdi({"erase_fs"});
    EXPECT_EQ(run.status, 0) << run.err;
    auto erases = m.log_of("ERASE_REGION");
    // Two failed tries plus eight successful sections make ten requests. Entry 2 is therefore the
    // third try at the first section, and entry 9 is the last section, 0x400000 + 7 * 0x80000 =
    // 0x780000.
    ASSERT_EQ(erases.size(), 10u);
    EXPECT_EQ(erases[2], "ERASE_REGION 0x00400000 0x00080000");
    EXPECT_EQ(erases[9], "ERASE_REGION 0x00780000 0x00080000");
    EXPECT_TRUE(e2e::all_bytes(m.sim().flash(), 0x400000, 0x800000, 0xFF));
}

TEST(Retries, TheChipDescriptionIsAskedAgainAfterAFailure) {
    // Find which READ_REG begins the description once the stub runs, then fail exactly that one.
    LoggedSim probe;
    ASSERT_EQ(probe.ftdi({"chip_id"}).status, 0);
    auto log = probe.log();
    const std::string efuse3 = "READ_REG 0x3FF5A00C";
    std::size_t stub = index_of(log, "STUB running");
    // The search for the register starts at the stub's line so that an earlier read of the same
    // register is not picked. If the stub line is missing, both positions equal log.size() and the
    // assertion below stops the test.
    std::size_t first = index_of(log, efuse3, stub);
    ASSERT_LT(first, log.size());
    // Counts from the start of the log because the fault number covers the whole run, and the + 1
    // includes the found line itself. With three READ_REG lines before it, the fault would be
    // number 4. This relies on the second run sending the same sequence up to that point.
    auto nth = std::count_if(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                             [](const std::string& l) { return l.rfind("READ_REG ", 0) == 0; });

    LoggedSim m({"--fault", "error:READ_REG:" + std::to_string(nth)});
    auto run = m.ftdi({"chip_id"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("Running in FTDI mode\n" + CHIP));
    // The retry is silent: stderr stays empty and the description appears on stdout as usual.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(m.log_of("FAULT").size(), 1u);
    auto after_stub = m.log();
    std::size_t s = index_of(after_stub, "STUB running");
    // The two reads are the one that was made to fail and its repeat.
    EXPECT_EQ(
        std::count(after_stub.begin() + static_cast<std::ptrdiff_t>(s), after_stub.end(), efuse3),
        2);
}

// --- connection failure ---------------------------------------------------------------------

TEST(Connection, AFailureWhileConnectingIsStatus2) {
    SilentPort port;  // a pseudo-terminal has no modem lines: no reset, and no loader answers
    auto run = e2e::run_updater({"--ftdi", "-p", port.name(), "wmac"}, {}, 60s);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err,
                StartsWith("Exception: Failed to connect to ESP32: No serial data received."));
    // The mode line is printed before the connection is tried, so it is the whole of stdout.
    // Status 2 sets this case apart from failures after connecting, which end with 1.
    EXPECT_EQ(run.out, "Running in FTDI mode\n");
}

}  // namespace

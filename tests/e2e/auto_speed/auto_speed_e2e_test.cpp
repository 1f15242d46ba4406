// -s auto: the speed each adapter model settles on, the flash it writes, a line that turns bad
// in the middle of a write, the remembered speed, and where auto refuses to work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/module_sim.h"
#include "e2e/test_data.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;
using testing::Not;

// Matches the "4MB" simulator that Module starts, so a Bytes of this size covers the whole flash.
constexpr std::size_t FLASH = 4 * e2e::MiB;
// The last 4 KiB of the flash: 0x3FF000 + 0x1000 = 0x400000, which is 4 MiB. Comparing the first
// BLOCK bytes therefore covers everything except this block.
constexpr std::size_t BLOCK = 0x3FF000;  // the configuration block
constexpr std::size_t BLOCK_SIZE = 0x1000;
constexpr std::size_t FACTORY = 0x10000;

// Replaces whatever the file held. The folder must already exist, because ofstream creates none.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as an empty string, so a HasSubstr check on it fails with a readable
// message instead of an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The speeds the module's UART was switched to, in order ("BAUD n" lines of its log).
std::vector<std::uint32_t> bauds(const fs::path& log) {
    std::vector<std::uint32_t> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 matches only at the start of the line; "BAUD 921600" then gives
        // 921600 from the sixth character on. A log that is missing or has no such line gives an
        // empty list, which the tests read as "never switched".
        if (line.rfind("BAUD ", 0) == 0) {
            out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(5))));
        }
    }
    return out;
}

// The `speed` of the connected event of a --json run.
std::optional<std::uint32_t> connected_speed(const std::string& events) {
    // The dot does not match a line break, so the event and its speed must stand on the same line.
    // A speed in another event, such as a rung that was tried and dropped, is not taken for the
    // connected one.
    static const std::regex connected(R"re("event":"connected".*"speed":([0-9]+))re");
    std::smatch m;
    if (!std::regex_search(events, m, connected)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(m[1]));
}

// A module behind an RFC 2217 server (whose DTR/RTS reset it), its own state folder.
class Module {
  public:
    // The simulator is started first and its flash file filled afterwards, so the contents are in
    // place before the first updater run. Tests that need a known configuration block pass their
    // own flash.
    explicit Module(std::vector<std::string> options, const Bytes& flash = Bytes(FLASH, 0x00))
        : sim_("4MB", with_server(std::move(options), log_path())) {
        // Opening for both reading and writing keeps the file at its size and overwrites it in
        // place. Opening for writing alone would truncate a file that the running simulator has
        // mapped.
        std::fstream file(sim_.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
    }
    // Runs the updater against this module with the given folder as XDG_STATE_HOME, so runs that
    // share a folder share the remembered speeds.
    e2e::Outcome updater(std::vector<std::string> args, const fs::path& state) const {
        // FTDI mode unless the run asks for the bridge.
        const bool pic = std::find(args.begin(), args.end(), "--pic") != args.end();
        // The port goes in front of the caller's arguments, ahead of the command: {"-s", "auto",
        // "chip_id"} becomes --ftdi -p PORT -s auto chip_id. Appended after "flash", it would
        // stand among that command's own options, where -p names a partition.
        args.insert(args.begin(), {"-p", sim_.port()});
        if (!pic) {
            args.insert(args.begin(), "--ftdi");
        }
        return e2e::run_updater(args, {{"XDG_STATE_HOME", state.string()}},
                                std::chrono::seconds(60));
    }
    std::vector<std::uint32_t> bauds() const { return ::bauds(log_path()); }
    const std::string& port() const { return sim_.port(); }
    // Stops the simulator before reading, so this comes after the last updater run on the module.
    // Use flash_now when another run has to follow.
    Bytes flash() {
        sim_.stop();
        return sim_.flash();
    }
    // The flash as it is now, the module still running (the file is mapped shared).
    Bytes flash_now() const { return sim_.flash(); }

  private:
    fs::path log_path() const { return dir_.path() / "sim.log"; }
    static std::vector<std::string> with_server(std::vector<std::string> options,
                                                const fs::path& log) {
        // Port 0 lets the system pick a free port, so several modules can run side by side; tests
        // ask port() for the result.
        options.insert(options.end(), {"--rfc2217", "127.0.0.1:0", "--log", log.string()});
        return options;
    }

    // Must stay declared before sim_: members are built in this order, and sim_'s arguments
    // already use this folder through log_path(). It is also destroyed after sim_, so the folder
    // outlives the simulator that logs into it.
    testing_support::TempDir dir_{"updater-auto-speed"};
    e2e::ModuleSim sim_;
};

// Each test gets its own fixture and so starts with nothing remembered. Within one test the state
// folder carries over from run to run, which the tests on remembered speeds rely on.
class AutoSpeed : public testing::Test {
  protected:
    fs::path state() const { return state_.path(); }
    fs::path image_file(const Bytes& image) const {
        const fs::path file = files_.path() / "app.bin";
        write_file(file, image);
        return file;
    }

  private:
    testing_support::TempDir state_{"updater-auto-state"};
    testing_support::TempDir files_{"updater-auto-files"};
};

struct LadderCase {
    std::vector<std::string> adapter;
    std::uint32_t chosen;
};

// A run at a fixed 115200 gives the reference flash, and every adapter's auto run must then end
// with the same 4 MiB. Comparing the whole flash, not only the factory partition, also shows a
// stray write elsewhere.
TEST_F(AutoSpeed, EachAdapterModelSettlesOnItsSpeedAndWritesWhatA115200RunWrites) {
    const Bytes image = e2e::noise(300 * 1024, 35);
    const fs::path file = image_file(image);
    Bytes reference;
    {
        Module slow({});
        const auto run = slow.updater(
            {"-s", "115200", "flash", "-f", file.string(), "-p", "factory"}, state() / "slow");
        ASSERT_EQ(run.status, 0) << run.err;
        reference = slow.flash();
    }
    const std::vector<LadderCase> cases = {
        {{"--adapter", "cp2102"}, 921600},   // a fixed table of rates up to 921600
        {{"--adapter", "cp2104"}, 2000000},  // 3 Mbaud is beyond it
        {{"--adapter", "ft232r"}, 3000000},
        {{"--adapter", "ch340"}, 921600},  // marginal above 921600: the probe catches it
        {{"--adapter", "ch343"}, 3000000},
        // The marginal band moved below 921600: caught there too.
        {{"--adapter", "ch340", "--max-baud", "1000000"}, 460800},
    };
    for (const LadderCase& c : cases) {
        const std::string name = testing::PrintToString(c.adapter);
        Module module(c.adapter);
        const auto run =
            module.updater({"--json", "-s", "auto", "flash", "-f", file.string(), "-p", "factory"},
                           state() / std::to_string(c.chosen));
        ASSERT_EQ(run.status, 0) << name << run.err;
        // The speed is checked from both ends: here as the updater reports it, and below as the
        // last switch in the module's own log.
        EXPECT_EQ(connected_speed(run.out), c.chosen) << name << run.out;
        EXPECT_THAT(run.out, HasSubstr(R"("event":"start")")) << name;
        EXPECT_THAT(run.out, HasSubstr(R"("speed":3000000)")) << name << ": the ladder's top";
        // Has to be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(module.bauds().empty()) << name;
        EXPECT_EQ(module.bauds().back(), c.chosen) << name;
        EXPECT_EQ(module.flash(), reference) << name;
    }
}

TEST_F(AutoSpeed, ALineThatTurnsBadMidWriteStepsDownAndKeepsTheBlock) {
    Bytes before(FLASH, 0x00);
    const Bytes block = e2e::noise(BLOCK_SIZE, 7);
    // The image covers the whole flash, this block included, so the block survives only if the
    // write protects it. It differs from both the zeros around it and the image, so either one
    // showing up there fails the comparison.
    std::copy(block.begin(), block.end(), before.begin() + BLOCK);
    // An image over the whole flash: the protected write keeps the block it read first.
    const Bytes image = e2e::noise(FLASH, 11);
    const fs::path file = image_file(image);
    // After 600 KB from the host every rate above 921600 corrupts one byte in 400.
    Module module({"--adapter", "ch343", "--worsen-after", "600000"}, before);
    const auto run =
        module.updater({"-d", "-s", "auto", "flash", "-f", file.string(), "-p", "all"}, state());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("stepping down"));
    EXPECT_THAT(run.err, HasSubstr("Link speed: 921600 baud (-s auto)"));
    const std::vector<std::uint32_t> switched = module.bauds();
    ASSERT_FALSE(switched.empty());
    // Only the first and the last switch are pinned; the rungs tried in between are left open.
    EXPECT_EQ(switched.front(), 3000000u);
    EXPECT_EQ(switched.back(), 921600u);
    const Bytes after = module.flash();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + BLOCK, image.begin()))
        << "everything but the block is the image, every byte verified";
    EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin() + BLOCK))
        << "the block read before the first attempt";
    // What is remembered is the speed the run ended at, not the 3000000 it set out with.
    EXPECT_THAT(read_text(state() / "updater" / "link-speeds.json"), HasSubstr("921600"));
}

TEST_F(AutoSpeed, APowerCutMidWriteLeavesTheBlockAndTheRunOrItsRerunCompletes) {
    Bytes before(FLASH, 0x00);
    const Bytes block = e2e::noise(BLOCK_SIZE, 9);
    std::copy(block.begin(), block.end(), before.begin() + BLOCK);
    const Bytes image = e2e::noise(FLASH, 13);
    const fs::path file = image_file(image);
    // A finished write has two parts: the image up to 0x3FF000 and the old block after it. The
    // image's own last 4096 bytes must not be there.
    const auto written = [&](const Bytes& flash) {
        return std::equal(flash.begin(), flash.begin() + BLOCK, image.begin()) &&
               std::equal(block.begin(), block.end(), flash.begin() + BLOCK);
    };
    // Two cuts fall on the commands that carry compressed data and one on the checksum command, so
    // both writing and verifying are interrupted. Each gets a new module with the original flash,
    // so no case builds on another's result.
    for (const char* at : {"FLASH_DEFL_DATA:30", "FLASH_DEFL_DATA:250", "SPI_FLASH_MD5:12"}) {
        Module module({"--adapter", "ch343", "--fault", std::string("power-loss:") + at}, before);
        const auto cut =
            module.updater({"-s", "auto", "flash", "-f", file.string(), "-p", "all"}, state());
        // Read without stopping the simulator, since the rerun below still needs it.
        const Bytes cut_flash = module.flash_now();
        EXPECT_TRUE(std::equal(block.begin(), block.end(), cut_flash.begin() + BLOCK))
            << at << ": the block, whatever the cut left elsewhere";
        // Both outcomes are accepted: the run may recover by itself and return 0, or fail, in
        // which case one rerun has to complete the write.
        if (cut.status != 0) {
            // The next run resets the module (powering it again) and finishes the write.
            const auto rerun =
                module.updater({"-s", "auto", "flash", "-f", file.string(), "-p", "all"}, state());
            ASSERT_EQ(rerun.status, 0) << at << rerun.err;
        }
        const Bytes after = module.flash();
        EXPECT_TRUE(written(after)) << at;
    }
}

TEST_F(AutoSpeed, TheRememberedSpeedIsWhereTheNextRunStartsAndIsProbedAgainWhenItFails) {
    {
        Module module({"--adapter", "cp2104"});
        const fs::path record = state() / "record.jsonl";
        ASSERT_EQ(
            module.updater({"--record", record.string(), "-s", "auto", "chip_id"}, state()).status,
            0);
        // With nothing remembered the climb starts at 3000000, which the cp2104 cannot carry, and
        // settles on 2000000. The log shows exactly these two switches.
        EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{3000000, 2000000}));
        EXPECT_THAT(read_text(record), HasSubstr(R"("speed":2000000)"));
        const std::string remembered = read_text(state() / "updater" / "link-speeds.json");
        EXPECT_THAT(remembered, HasSubstr(module.port()));
        EXPECT_THAT(remembered, HasSubstr("2000000"));
    }
    // The same port (the key) on a line that no longer carries 2 Mbaud: the remembered speed
    // fails its proof and the run climbs on down.
    Module module({"--adapter", "cp2104"});
    const std::string key = module.port();
    // This module has a port of its own, so the entry is written by hand under that port,
    // replacing what the first run stored. That run has already made the updater folder.
    write_file(state() / "updater" / "link-speeds.json", [&] {
        const std::string text = "{\"" + key + "\": 2000000}\n";
        return Bytes(text.begin(), text.end());
    }());
    ASSERT_EQ(module.updater({"-s", "auto", "chip_id"}, state()).status, 0);
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{2000000}))
        << "started at the remembered speed, nothing above it";
    Module worse({"--adapter", "cp2104", "--max-baud", "1600000"});
    write_file(state() / "updater" / "link-speeds.json", [&] {
        const std::string text = "{\"" + worse.port() + "\": 2000000}\n";
        return Bytes(text.begin(), text.end());
    }());
    // With a limit of 1600000 the marginal band runs from 1200000 to 1600000. The remembered
    // 2000000 is above the limit, 1500000 is inside the band, and 921600 is the first rung below
    // it, which gives the three switches expected here.
    const auto run = worse.updater({"-d", "-s", "auto", "chip_id"}, state());
    ASSERT_EQ(run.status, 0) << run.err;
    // 1.5 Mbaud lies in the marginal top quarter below 1.6 Mbaud.
    EXPECT_EQ(worse.bauds(), (std::vector<std::uint32_t>{2000000, 1500000, 921600}));
    EXPECT_THAT(read_text(state() / "updater" / "link-speeds.json"), HasSubstr("921600"));
}

TEST_F(AutoSpeed, NoExitLeavesTheStubAtTheChosenSpeedAndContinuationAttachesThere) {
    Module module({"--adapter", "cp2104"});
    const auto left = module.updater({"-x", "-s", "auto", "chip_id"}, state());
    ASSERT_EQ(left.status, 0) << left.err;
    // Needs the same state folder as the first run: with -c the speed comes from what was
    // remembered for the port, and without an entry the run is refused.
    const auto attached = module.updater({"-c", "-s", "auto", "chip_id"}, state());
    ASSERT_EQ(attached.status, 0) << attached.err;
    EXPECT_THAT(attached.out, HasSubstr("ESP32"));
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{3000000, 2000000}))
        << "the second run attached at 2 Mbaud without switching";
}

TEST_F(AutoSpeed, ANumberIsNeverChangedAndItsFailureHintsAtAuto) {
    Module module({"--adapter", "cp2104"});
    // Remembered for this port; a number ignores it.
    write_file(state() / "updater" / "link-speeds.json", Bytes{});
    const auto fast = module.updater({"-s", "3000000", "chip_id"}, state());
    EXPECT_NE(fast.status, 0);
    EXPECT_THAT(fast.err, HasSubstr("-s auto"));
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{3000000})) << "no step down";
    // The same module serves both runs, so its log grows: the failed 3000000 comes first, then
    // 921600.
    const auto fixed = module.updater({"-s", "921600", "chip_id"}, state());
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{3000000, 921600}));
    // A missing file and an empty one both count as nothing remembered.
    EXPECT_FALSE(fs::exists(state() / "updater" / "link-speeds.json") &&
                 !read_text(state() / "updater" / "link-speeds.json").empty())
        << "a number is not remembered";
}

TEST_F(AutoSpeed, SeveralModulesAtOnceEachFindAndRememberTheirOwnSpeed) {
    Module fast({"--adapter", "cp2104", "--mac", "24:0A:C4:00:00:21"});
    Module slow({"--adapter", "ch340", "--mac", "24:0A:C4:00:00:22"});
    // Calls run_updater directly, because Module::updater passes only its own port and this run
    // needs two.
    const auto run =
        e2e::run_updater({"--ftdi", "-p", fast.port(), "-p", slow.port(), "-s", "auto", "chip_id"},
                         {{"XDG_STATE_HOME", state().string()}}, std::chrono::seconds(60));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fast.bauds().back(), 2000000u);
    EXPECT_EQ(slow.bauds().back(), 921600u);
    const std::string remembered = read_text(state() / "updater" / "link-speeds.json");
    // Both entries must be in the one file, so storing one module's speed may not drop the
    // other's. The port and its speed are matched together, which would also catch swapped values.
    EXPECT_THAT(remembered, HasSubstr("\"" + fast.port() + "\": 2000000"));
    EXPECT_THAT(remembered, HasSubstr("\"" + slow.port() + "\": 921600"));
}

TEST_F(AutoSpeed, BehindTheBridgeTheLadderStartsAt921600) {
    Module module({"--bridge"});
    // Giving --pic keeps Module::updater from adding --ftdi.
    const auto run = module.updater({"--pic", "--json", "-s", "auto", "chip_id"}, state());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(R"("speed":921600)"));
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{921600}));
}

TEST_F(AutoSpeed, RefusedWhereNothingCanResetTheModuleOrNothingIsRemembered) {
    e2e::ModuleSim pty;  // a pseudo-terminal: no modem lines, no bridge
    const auto on_pty = pty.updater({"-s", "auto", "chip_id"});
    EXPECT_EQ(on_pty.status, 2);
    EXPECT_THAT(on_pty.err, HasSubstr("-s auto cannot be used on " + pty.port()));
    EXPECT_THAT(on_pty.err, HasSubstr("no modem lines"));

    const auto on_socket =
        e2e::run_updater({"--ftdi", "-p", "socket://127.0.0.1:9", "-s", "auto", "chip_id"},
                         {{"XDG_STATE_HOME", state().string()}});
    // Status 2 and the refusal text are both required, so a mere failure to connect does not pass.
    EXPECT_EQ(on_socket.status, 2);
    EXPECT_THAT(on_socket.err, HasSubstr("-s auto cannot be used on socket://127.0.0.1:9"));

    Module module({});
    const auto attach = module.updater({"-c", "-s", "auto", "chip_id"}, state());
    EXPECT_EQ(attach.status, 2);
    EXPECT_THAT(attach.err, HasSubstr("no speed is remembered for " + module.port()));
    // The refusal comes before any speed switch. The log is still empty here, so the single 921600
    // expected at the end of the test belongs to the ESPBAUD run.
    EXPECT_TRUE(module.bauds().empty());

    // ESPBAUD keeps its rule: a word there, auto included, means 921600, silently.
    const auto word = e2e::run_updater({"--ftdi", "-p", module.port(), "chip_id"},
                                       {{"XDG_STATE_HOME", state().string()}, {"ESPBAUD", "auto"}});
    ASSERT_EQ(word.status, 0) << word.err;
    EXPECT_THAT(word.err, Not(HasSubstr("ESPBAUD")));
    EXPECT_EQ(module.bauds(), (std::vector<std::uint32_t>{921600}));
}

}  // namespace

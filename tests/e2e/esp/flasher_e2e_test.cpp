// The flasher library against esp32sim: connecting, the stub, speed changes, flash contents
// byte for byte in the simulator's flash file, and the faults the simulator can inject.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <sstream>

#include "esp/connect.h"
#include "esp/esp32_loader.h"
#include "serial/port.h"
#include "sim_process.h"
#include "support/recording_reporter.h"

namespace esp_e2e {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t MiB = 1024 * 1024;

// The bytes depend on n and seed alone, so a test can build the expected flash contents again
// without storing them. Equal seeds with different lengths share a common prefix. Unsigned
// arithmetic wraps modulo 2^32, which the generator relies on, and n = 0 gives an empty vector.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the
        // lowest one merely alternates between 0 and 1.
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// A module reached through the library as the programmer reaches it.
struct Session {
    // Goes all the way to the running stub, so a Session that exists is ready for flash commands,
    // and a failed connection throws out of the constructor. The NoReset default suits the pty,
    // where nothing can reset the module.
    explicit Session(const std::string& port, esp::ConnectMode mode = esp::ConnectMode::NoReset) {
        auto rom = esp::detect_chip(port, 115200, mode, console);
        rom->connect();
        loader = rom->run_stub();
    }
    void write(std::uint32_t offset, const Bytes& data,
               testing_support::RecordingReporter* reporter = nullptr) {
        esp::Args args;
        // Fixed at 4 MiB (4194304 bytes), the default size of Sim, so a test that writes to a
        // module of another size needs a different value here.
        args.flash_size = 4u << 20;
        // The span does not own the bytes: data has to stay alive and unchanged until write_flash
        // returns.
        args.addr_filename = std::make_pair(offset, std::span<const std::uint8_t>(data));
        loader->write_flash(args, reporter ? *reporter : updater::null_reporter());
    }
    Bytes read(std::uint32_t offset, std::uint32_t length) {
        return loader->read_flash(offset, length, updater::null_reporter(), "");
    }

    // The order of these members matters. The console refers to the two streams, so they are
    // constructed before it, and the loader comes last so that it is destroyed while the console
    // it was created with still exists.
    std::ostringstream out, err;
    updater::Console console{out, err};
    std::unique_ptr<esp::Loader> loader;
};

// Turns an expected updater::Failure into its message, so that tests can compare texts. Other
// exception types pass through and fail the test, and a call that does not throw gives "no
// failure", which then shows up in the mismatch.
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const updater::Failure& e) {
        return e.what();
    }
    return "no failure";
}

// The parameter picks the transport: true is RFC 2217 over TCP, false the pseudo-terminal. Each
// TEST_P below therefore runs twice, and transport() and reset_mode() must be used together so
// that the reset mode fits the link.
class OverPtyAndRfc2217 : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> transport() const {
        if (GetParam()) {
            return {"--rfc2217", "127.0.0.1:" + std::to_string(free_tcp_port())};
        }
        return {};
    }
    esp::ConnectMode reset_mode() const {
        // Over RFC 2217 the module sees DTR/RTS; a pty has no modem lines.
        return GetParam() ? esp::ConnectMode::DefaultReset : esp::ConnectMode::NoReset;
    }
};

TEST_P(OverPtyAndRfc2217, ConnectsInBothResetModesAndIdentifiesTheChip) {
    Sim sim(transport());
    // The order counts: the first pass loads the stub and leaves it running, and the second one,
    // without a reset, has to find it.
    for (auto mode : {esp::ConnectMode::DefaultReset, esp::ConnectMode::NoReset}) {
        Session s(sim.port(), mode);
        const std::string out = s.out.str();
        EXPECT_THAT(out, HasSubstr("Chip is ESP32-D0WD-V3 (revision v3.0)"));
        EXPECT_THAT(out, HasSubstr("MAC: 24:0a:c4:00:00:01"));
        EXPECT_EQ(s.loader->get_chip_description(), "ESP32-D0WD-V3 (revision v3.0)");
        EXPECT_EQ(s.loader->read_mac(), (std::array<std::uint8_t, 6>{0x24, 0x0A, 0xC4, 0, 0, 1}));
        if (mode == esp::ConnectMode::DefaultReset) {
            // First contact: the ROM loader takes the stub.
            EXPECT_THAT(out, HasSubstr("Uploading stub...\nRunning stub...\nStub running..."));
            // Compares two truth values: the notice must be there on the pty, which cannot pass on
            // a reset, and must be absent over RFC 2217.
            EXPECT_EQ(out.find("not supported on this port") != std::string::npos, !GetParam());
            s.loader->disconnect();  // the stub keeps running
        } else {
            EXPECT_THAT(out, HasSubstr("Stub is already running"));
            s.loader->hard_reset();
            s.loader->disconnect();
        }
    }
    if (GetParam()) {
        // The hard reset reached the module: it runs its firmware and no loader answers.
        std::ostringstream out, err;
        updater::Console console(out, err);
        // NoReset is essential here, as a reset into the loader during this attempt would undo the
        // state being checked.
        EXPECT_THAT(failure_of([&] {
                        esp::detect_chip(sim.port(), 115200, esp::ConnectMode::NoReset, console);
                    }),
                    ::testing::StartsWith("Failed to connect to ESP32: "));
    }
}

TEST_P(OverPtyAndRfc2217, WriteAndReadBackKeepEveryOtherByte) {
    Sim sim(transport());
    Session s(sim.port(), reset_mode());
    s.loader->change_baud(921600);
    // A known background around the areas written, so that lost neighbours show.
    Bytes model = pattern(4 * MiB, 7);
    s.write(0, model);
    ASSERT_EQ(sim.flash(), model);

    int seed = 100;
    // The sizes are empty, a single byte, one less than a 4096-byte sector, exactly one, one more,
    // and a long run. Offset 0x10123 starts 0x123 bytes into a sector, so 4095 bytes from there
    // end at 0x11122 and touch two sectors, whose remaining bytes must survive.
    for (std::uint32_t size : {0u, 1u, 4095u, 4096u, 4097u, MiB}) {
        for (std::uint32_t offset : {0x10000u, 0x10123u}) {
            // A new seed per round gives new contents, so a write that did nothing cannot pass on
            // what an earlier round left in the same place.
            const Bytes data = pattern(size, ++seed);
            s.write(offset, data);
            std::copy(data.begin(), data.end(), model.begin() + offset);
            // Compares all 4 MiB, not just the range written. ASSERT stops at the first
            // difference, because later rounds build on this model and would fail as well.
            ASSERT_EQ(sim.flash(), model) << size << " bytes at 0x" << std::hex << offset;
            EXPECT_EQ(s.read(offset, size), data) << size << " bytes at 0x" << std::hex << offset;
        }
    }
    s.loader->change_baud(115200);
    // Reads the last sector, 0x3FF000 to 0x400000, after going back to the first speed. The
    // longest write above ends at 0x110123, so this sector still holds the background.
    EXPECT_EQ(s.read(0x3FF000, 4096), Bytes(model.end() - 4096, model.end()));
}

TEST_P(OverPtyAndRfc2217, ErasesARegionAndTheChip) {
    Sim sim(transport());
    Session s(sim.port(), reset_mode());
    Bytes model = pattern(4 * MiB, 3);
    s.write(0, model);
    std::vector<std::string> progress;
    testing_support::RecordingReporter reporter;
    reporter.on_text = [&](std::string_view t) { progress.emplace_back(t); };
    s.loader->erase_region(0x20000, 0x3000, reporter, "");
    std::fill(model.begin() + 0x20000, model.begin() + 0x23000, 0xFF);
    EXPECT_EQ(sim.flash(), model);
    // ElementsAre also fixes the count: the three sectors, 0x3000 = 12288 bytes, are announced by
    // one text and not one by one.
    EXPECT_THAT(progress, ::testing::ElementsAre("Erasing at 0x00020000... (12 KiB)"));
    s.loader->erase_flash();
    EXPECT_EQ(sim.flash(), Bytes(4 * MiB, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Transports, OverPtyAndRfc2217, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "rfc2217" : "pty"; });

TEST(Bounds, EraseAndReadPastTheEndOfTheFlashAreRefusedBeforeAnythingIsSent) {
    Sim sim;
    const Bytes before = pattern(4 * MiB, 11);
    // The file is filled while the simulator is already running but before the Session connects.
    // The read at the end expects these bytes back through the protocol.
    sim.write_flash_file(before);
    Session s(sim.port());
    EXPECT_EQ(
        failure_of([&] { s.loader->erase_region(0x3FF000, 0x2000, updater::null_reporter(), ""); }),
        "Cannot erase 0x003FF000..0x00401000: the range goes past the end of the 4MB flash "
        "(0x400000 bytes) by 0x1000 bytes; nothing was erased.");
    // The end is 0x1000 + 0xFFFFF000 = 0x100000000, which is 0 in 32 bits and would look like a
    // range inside the flash. The message shows that the sum is formed in a wider type; the excess
    // is 0x100000000 - 0x400000 = 0xFFC00000.
    EXPECT_EQ(failure_of([&] {
                  s.loader->erase_region(0x1000, 0xFFFFF000, updater::null_reporter(), "");
              }),
              "Cannot erase 0x00001000..0x100000000: the range goes past the end of the 4MB "
              "flash (0x400000 bytes) by 0xFFC00000 bytes; nothing was erased.");
    EXPECT_THAT(failure_of([&] { s.read(0x3FFF00, 0x200); }),
                ::testing::StartsWith("Cannot read 0x003FFF00..0x00400100: "));
    EXPECT_EQ(sim.flash(), before);
    // The last bytes of the flash are still within reach.
    EXPECT_EQ(s.read(0x3FFF00, 0x100), Bytes(before.end() - 0x100, before.end()));
}

TEST(OlderStub, NoDataBlockHoldsOnlyTheZlibTrailer) {
    // Stubs before v0.8.1 answer "too much data" to a compressed block that arrives after all
    // output was written. Find contents whose zlib stream ends 1 to 4 bytes past a whole
    // number of 16 KiB blocks, so that the trailer alone would make the last block.
    Bytes data;
    // Random bytes hardly compress, so one more of them makes the stream about one byte longer,
    // and the steps creep past the 32768-byte mark. The first hit ends the search.
    for (std::size_t random = 30000; random < 36000 && data.empty(); ++random) {
        Bytes candidate = pattern(random, 3);
        candidate.resize(64 * 1024, 0xFF);
        // len is capacity on the way in and actual length on the way out. compressBound gives a
        // size that always suffices, so a short buffer cannot fail the call.
        uLongf len = compressBound(static_cast<uLong>(candidate.size()));
        Bytes z(len);
        // The search holds for the stream really sent only while write_flash compresses in the
        // same way, level 9 included.
        ASSERT_EQ(compress2(z.data(), &len, candidate.data(), candidate.size(), 9), Z_OK);
        // The zlib trailer is a 4-byte checksum. With len = 32770 the remainder is 2, so two full
        // blocks would be followed by one holding just the last two trailer bytes.
        if (len % 0x4000 >= 1 && len % 0x4000 <= 4) {
            data = candidate;
        }
    }
    ASSERT_FALSE(data.empty());
    Sim sim({"--stub-version", "0.8.0"});
    Session s(sim.port());
    testing_support::RecordingReporter log;
    s.write(0x20000, data, &log);
    EXPECT_THAT(log.events, ::testing::Contains("finish verify"));
    // flash() returns a copy of the file, which lives until the end of this full expression, so
    // the iterator into it stays valid for the comparison.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sim.flash().begin() + 0x20000));
}

TEST(FlashId, DetectsEachModuleSize) {
    for (std::uint32_t megabytes : {2u, 4u, 8u, 16u}) {
        Sim sim({}, std::to_string(megabytes) + "MB");
        Session s(sim.port());
        EXPECT_EQ(s.loader->detect_flash_size(), megabytes << 20);
    }
}

TEST(Attach, ContinuesWithAStubLeftRunning) {
    Sim sim;
    const Bytes data = pattern(6000, 9);
    {
        Session first(sim.port());
        first.loader->change_baud(230400);
        first.write(0x9000, data);
        first.loader->disconnect();  // no reset: the stub keeps running at 230400
    }
    std::ostringstream out, err;
    updater::Console console(out, err);
    // The speed has to be the one the first session left behind. Its scope has ended by now, so
    // the earlier loader is gone before this one opens the port.
    auto attached = esp::attach_running_stub(sim.port(), 230400, console);
    EXPECT_EQ(attached->read_flash(0x9000, 6000, updater::null_reporter(), ""), data);
    EXPECT_EQ(attached->read_mac()[5], 1);
}

TEST(Connect, ModuleRunningItsFirmwareIsNotMistakenForTheLoader) {
    Sim sim({"--boot", "app"});
    std::ostringstream out, err;
    updater::Console console(out, err);
    EXPECT_THAT(failure_of([&] {
                    esp::detect_chip(sim.port(), 115200, esp::ConnectMode::NoReset, console);
                }),
                ::testing::StartsWith("Failed to connect to ESP32: "));
}

TEST(Faults, LostFirstSyncIsRetried) {
    Sim sim({"--fault", "drop:SYNC:1"});
    Session s(sim.port());
    // Asks for at least two dots after the word; more dots match as well.
    EXPECT_THAT(s.out.str(), HasSubstr("Connecting.."));
}

TEST(Faults, WriteFailuresAreReportedAndARetrySucceeds) {
    struct Case {
        const char* rule;
        const char* message;
    };
    // In each rule the fault comes first and the command second. The error rule also carries the
    // status byte 0xC7, which must come back in the message as "status C7 00".
    const Case cases[] = {
        {"drop:FLASH_DEFL_DATA:1",
         "Timed out waiting for the response to FLASH_DEFL_DATA after 3.0 s"},
        {"error:FLASH_DEFL_END:1:0xC7", "FLASH_DEFL_END failed: inflate error (status C7 00)"},
        {"corrupt-flash:FLASH_DEFL_DATA:1", "MD5 of file does not match data in flash!"},
        {"write-error:FLASH_DEFL_DATA:1", "failed"},
    };
    for (const auto& c : cases) {
        // A new simulator for each case gives it a fresh flash file and keeps one rule's fault out
        // of the next.
        Sim sim({"--fault", c.rule});
        Session s(sim.port());
        const Bytes data = pattern(40000, 5);
        testing_support::RecordingReporter log;
        EXPECT_THAT(failure_of([&] { s.write(0x10000, data, &log); }), HasSubstr(c.message))
            << c.rule;
        // Has to come before the retry, which adds its own "finish verify" to the same log.
        EXPECT_THAT(log.events, ::testing::Not(::testing::Contains("finish verify")));
        // As the programmer does: try again on the same connection.
        s.write(0x10000, data, &log);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), sim.flash().begin() + 0x10000)) << c.rule;
    }
}

TEST(Faults, CorruptedReadIsDetected) {
    Sim sim({"--fault", "corrupt-reply:READ_FLASH:1"});
    Session s(sim.port());
    EXPECT_THAT(failure_of([&] { s.read(0, 8192); }), HasSubstr("Digest mismatch"));
}

TEST(Faults, StallEndsWithATimeoutNamingTheCommand) {
    // An erase first asks whether the region is blank already (SPI_FLASH_MD5).
    Sim sim({"--fault", "stall:SPI_FLASH_MD5:1:5000"});
    Session s(sim.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        failure_of([&] { s.loader->erase_region(0x1000, 0x1000, updater::null_reporter(), ""); }),
        "Timed out waiting for the response to SPI_FLASH_MD5 after 3.0 s");
    // The clock starts after connecting. The limit leaves 2 s above the 3.0 s timeout, so waiting
    // through a second timeout, 6 s in all, would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Faults, DisconnectIsAFailureNotAHang) {
    for (std::string transport : {"pty", "rfc2217"}) {
        std::vector<std::string> args = {"--fault", "disconnect:READ_FLASH:1"};
        if (transport == "rfc2217") {
            args.insert(args.end(), {"--rfc2217", "127.0.0.1:" + std::to_string(free_tcp_port())});
        }
        Sim sim(args);
        Session s(sim.port());
        const auto started = std::chrono::steady_clock::now();
        // Just the fact of a failure is checked, whatever its wording on either transport.
        EXPECT_NE(failure_of([&] { s.read(0, 65536); }), "no failure") << transport;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

// Run by hand: --gtest_also_run_disabled_tests --gtest_filter='*Throughput*'
TEST(Measure, DISABLED_Throughput1MiBCompressedWriteAt921600) {
    Sim sim({"--timing", "real"});
    Session s(sim.port());
    s.loader->change_baud(921600);
    Bytes data = pattern(MiB, 1);
    // Firmware-like content: half random, half runs (compresses to roughly 55 %).
    for (std::size_t i = 0; i < data.size(); i += 512) {
        std::fill(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 256),
                  static_cast<std::uint8_t>(i >> 9));
    }
    const auto started = std::chrono::steady_clock::now();
    testing_support::RecordingReporter log;
    s.write(0x10000, data, &log);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The rate counts uncompressed bytes, so it can exceed the 92160 bytes/s that 921600 baud
    // carries at ten bits per byte.
    std::printf("%s\n1 MiB compressed write at 921600 baud: %.2f s, %.0f bytes/s\n",
                log.results.front().c_str(), secs, MiB / secs);
}

}  // namespace
}  // namespace esp_e2e

// The protocol engine against a scripted module: connecting, stub start, writes, reads and the
// failures each must report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "common/interrupt.h"
#include "esp/chip_info.h"
#include "esp/shared_deflate.h"
#include "esp/stub_image.h"
#include "mini_stub.h"
#include "support/recording_reporter.h"

namespace esp_test {
namespace {

using ::testing::HasSubstr;

// Bundles a scripted module, a fake clock, captured console output and the loader under test. The
// personality sets both ends at once: a Stub rig starts with module and loader already speaking
// the stub's form, so tests can write or read at once without connect() or run_stub().
struct Rig {
    explicit Rig(esp::Personality personality = esp::Personality::Rom) {
        module.stub = personality == esp::Personality::Stub;
        auto owned = module.make_port(clock);
        // The raw pointer is taken before ownership moves into the Connection, so a test can still
        // look at the recorded commands, line changes and speed. It does not own the port and must
        // not outlive it.
        port = owned.get();
        auto connection = std::make_unique<esp::Connection>(std::move(owned), clock);
        loader = std::make_unique<esp::Esp32Loader>(std::move(connection), console, personality,
                                                    esp::ConnectMode::NoReset);
    }
    // Runs f and turns a FlasherError into its message. If nothing is thrown, the fixed text "no
    // failure" comes back, so a comparison with the expected message fails readably. Exceptions of
    // other types pass through and fail the test.
    std::string failure_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const esp::FlasherError& e) {
            return e.what();
        }
        return "no failure";
    }

    // The order of these members matters. The streams come before the console built from them, and
    // the loader comes last, so that it is destroyed first, while the clock, the console and the
    // module still exist.
    MiniModule module;
    FakeClock clock;
    std::ostringstream out, err;
    updater::Console console{out, err};
    ScriptedPort* port = nullptr;
    std::unique_ptr<esp::Esp32Loader> loader;
};

// Makes repeatable test bytes. The term i * 7 alone would repeat every 256 bytes, so i >> 9 adds
// one more for each 512 bytes: with seed 3, index 0 gives 3, index 1 gives 10 and index 512 gives
// 4. Sectors within the first 128 KiB therefore differ, and a block written to the wrong place
// shows up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
    }
    return b;
}

// The arguments hold a span over data, not a copy, so the caller must keep the vector alive and
// unchanged until the write is over. The default size is 4 MiB, which tests near the end of flash
// rely on.
esp::Args write_args(std::uint32_t offset, const Bytes& data, std::uint32_t size = 4u << 20) {
    esp::Args args;
    args.flash_size = size;
    args.addr_filename = std::make_pair(offset, std::span<const std::uint8_t>(data));
    return args;
}

// A peer that never stops sending (junk flooding a network port): every read returns data,
// up to 16 MiB or 10 s of fake time, so that a drain without a bound ends too and is caught.
class FloodingPort : public serial::Port {
  public:
    FloodingPort(FakeClock& clock, std::size_t bytes_per_read, std::chrono::milliseconds per_read)
        : clock_(clock), bytes_per_read_(bytes_per_read), per_read_(per_read) {}
    std::size_t bytes_sent = 0;
    bool discarded = false;

    const std::string& name() const override { return name_; }
    void set_baud(std::uint32_t) override {}
    std::uint32_t baud() const override { return 921600; }
    void write(std::span<const std::uint8_t>) override {}
    // The requested timeout is ignored: time advances by per_read_ for each read that returns
    // data. Past either limit the port returns 0 at once, like a silent line.
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        if (bytes_sent >= 16u * 1024 * 1024 || clock_.now() - started_ > std::chrono::seconds(10)) {
            return 0;
        }
        // With per_read_ at zero the fake clock stands still during the flood, so a time limit
        // alone could never end the drain.
        clock_.sleep(per_read_);
        const std::size_t n = std::min(buffer.size(), bytes_per_read_);
        std::fill_n(buffer.begin(), n, std::uint8_t{'x'});
        bytes_sent += n;
        return n;
    }
    void discard_input() override { discarded = true; }
    bool set_dtr(bool) override { return false; }
    bool set_rts(bool) override { return false; }
    void close() override {}

  private:
    FakeClock& clock_;
    // Initialised from clock_, so it must stay declared after it.
    FakeClock::time_point started_ = clock_.now();
    std::size_t bytes_per_read_;
    std::chrono::milliseconds per_read_;
    std::string name_ = "flood";
};

// The drain of stale input before a command ends against a flood: after a bounded number of
// bytes when they come at once, after a bounded time when they trickle without end.
TEST(Connection, DrainingAFloodingPeerIsBoundedInBytesAndTime) {
    struct Case {
        const char* name;
        std::size_t bytes_per_read;
        std::chrono::milliseconds per_read;
    };
    // Each case trips a different bound. The fast flood brings 64 KiB per read in no time, so the
    // byte limit must stop it. The trickle brings 16 bytes per millisecond, about 16000 bytes per
    // second, so the time limit has to end it if the bytes add up too slowly.
    for (const Case& c : {Case{"fast flood", 64 * 1024, std::chrono::milliseconds(0)},
                          Case{"endless trickle", 16, std::chrono::milliseconds(1)}}) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        auto owned = std::make_unique<FloodingPort>(clock, c.bytes_per_read, c.per_read);
        // The reference stays usable after the move because the Connection owns the same port
        // object until the end of the loop body.
        FloodingPort& port = *owned;
        esp::Connection connection(std::move(owned), clock);
        const auto started = clock.now();
        connection.flush_input();
        // A limit can be crossed by the read already under way, so one extra read is allowed here,
        // and one read's duration in the time check below.
        EXPECT_LE(port.bytes_sent, esp::Connection::MAX_FLUSH_BYTES + c.bytes_per_read);
        EXPECT_LE(clock.now() - started, esp::Connection::MAX_FLUSH_TIME + c.per_read);
        EXPECT_TRUE(port.discarded);
        // What was read is kept as noise, within its own bound.
        EXPECT_FALSE(connection.take_noise().empty());
    }
}

TEST(Connect, RetriesWhenTheFirstSyncIsLost) {
    Rig rig;
    rig.module.ignore_syncs = 1;
    rig.loader->connect(esp::ConnectMode::NoReset);
    // One SYNC is lost and the next is answered. Exactly two shows that the loader stops sending
    // once it has a valid reply.
    EXPECT_EQ(rig.port->count(proto::SYNC), 2u);
    EXPECT_THAT(rig.out.str(), HasSubstr("Connecting.."));
    EXPECT_EQ(rig.loader->personality(), esp::Personality::Rom);
}

TEST(Connect, RecognisesARunningStubAndSkipsTheUpload) {
    // The loader starts out assuming the ROM while the module behaves as a stub, so connect() has
    // to find out the difference from the reply to SYNC.
    Rig rig;
    rig.module.stub = true;  // answers SYNC with value 0 and 2 status bytes
    rig.loader->connect(esp::ConnectMode::NoReset);
    auto stub = rig.loader->run_stub();
    // MEM_BEGIN opens an upload to RAM, so a count of zero proves that run_stub() reused the
    // running stub.
    EXPECT_EQ(rig.port->count(proto::MEM_BEGIN), 0u);
    EXPECT_THAT(rig.out.str(), HasSubstr("Stub is already running"));
    // The stub's 2-byte status form is understood afterwards.
    EXPECT_EQ(stub->read_mac().size(), 6u);
}

TEST(Connect, ExplainsWhyNoLoaderAnswered) {
    struct Case {
        std::string banner;
        std::string message;
    };
    // The module ignores SYNC in all three cases, and what it printed decides the message: nothing
    // at all, a boot line with a mode other than download, or a boot line that shows download
    // mode. The last means the module can be heard but does not seem to hear the loader.
    const Case cases[] = {
        {"",
         "Failed to connect to ESP32: No serial data received. Hint: check that this is the "
         "module's port, that the module is powered, and that it is in download mode (hold BOOT "
         "while resetting it)."},
        {"ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 "
         "(SPI_FAST_FLASH_BOOT)\r\nconfigsip: 0, SPIWP:0xee\r\n",
         "Failed to connect to ESP32: Wrong boot mode detected (0x13)! The chip needs to be in "
         "download mode. Hint: hold the BOOT (IO0) button down while you press and release EN "
         "(RESET), then run the command again; if the adapter's DTR/RTS lines should do this, "
         "check their wiring."},
        {"rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
         "waiting for download\r\n",
         "Failed to connect to ESP32: Download mode successfully detected, but getting no sync "
         "reply: The serial TX path seems to be down."},
    };
    for (const auto& c : cases) {
        Rig rig;
        // Far more than the 35 SYNCs that a full connect() sends, so no attempt can succeed.
        rig.module.ignore_syncs = 1000;
        rig.module.banner = c.banner;
        EXPECT_EQ(rig.failure_of([&] { rig.loader->connect(esp::ConnectMode::NoReset); }),
                  c.message);
        EXPECT_EQ(rig.port->count(proto::SYNC), 35u) << "7 attempts of 5 SYNCs";
    }
}

// A port without reset lines (a pseudo-terminal, a raw TCP port) leaves the module where it was:
// whatever answered, the advice is to put it into its loader by hand.
TEST(Connect, NoLoaderOnAPortWithoutResetLinesSaysHowToResetByHand) {
    // Starts with a space because it is appended to the end of a finished sentence in the cases
    // below.
    const std::string hint =
        " Hint: this port cannot drive the reset lines (DTR/RTS), so the module was not reset "
        "into its loader: put it there by hand (hold BOOT (IO0) down while you press and release "
        "EN (RESET)), then run the command again; for esp32sim, send it SIGUSR1 (kill -USR1 PID) "
        "before each command, or serve it with --rfc2217 HOST:PORT.";
    struct Case {
        std::string banner;
        std::string message;
    };
    const Case cases[] = {
        {"",
         "Failed to connect to ESP32: No serial data received. Check that this is the module's "
         "port and that the module is powered." +
             hint},
        {"rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n",
         "Failed to connect to ESP32: Wrong boot mode detected (0x13)! The chip needs to be in "
         "download mode." +
             hint},
        // A stub left running at another speed by the previous command answers in garbage.
        {"\x9e\x03\xf8\x80\x1c",
         "Failed to connect to ESP32: Invalid reply to SYNC: data arrived but no loader answered "
         "(check that the chip is in download mode and the line speed)." +
             hint},
        // The loader is there but does not answer: resetting it by hand is no cure.
        {"rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
         "waiting for download\r\n",
         "Failed to connect to ESP32: Download mode successfully detected, but getting no sync "
         "reply: The serial TX path seems to be down."},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.module.ignore_syncs = 1000;
        rig.module.banner = c.banner;
        // DefaultReset matters here: the loader must try the lines and find them unsupported
        // before it gives the advice to reset by hand. With NoReset, as in the test above, the
        // same silence yields the general hint.
        EXPECT_EQ(rig.failure_of([&] { rig.loader->connect(esp::ConnectMode::DefaultReset); }),
                  c.message);
    }
    // Where the lines were driven, the advice is the one for a board with a reset circuit.
    Rig rig;
    // Now the port accepts DTR and RTS, so the same silence must bring back the general hint.
    rig.port->modem_lines = true;
    rig.module.ignore_syncs = 1000;
    EXPECT_THAT(rig.failure_of([&] { rig.loader->connect(esp::ConnectMode::DefaultReset); }),
                HasSubstr("No serial data received. Hint: check that this is the module's port"));
}

TEST(Connect, ClassicResetDrivesTheLinesInOrder) {
    Rig rig;
    rig.port->modem_lines = true;
    // Five SYNCs make up one connection attempt, so ignoring five uses up the first attempt
    // exactly and the loader resets once more before the second.
    rig.module.ignore_syncs = 5;  // the first reset "fails", the second gets through
    rig.loader->connect(esp::ConnectMode::DefaultReset);
    // On the usual ESP32 board circuit, RTS 1 holds EN low and DTR 1 pulls IO0 low. IO0 has to be
    // low when RTS 0 releases EN, because the chip samples it on leaving reset to choose download
    // mode. The final DTR 0 lets IO0 go again.
    const std::vector<std::string> one_reset = {"DTR 0", "RTS 1", "DTR 1", "RTS 0", "DTR 0"};
    std::vector<std::string> expected = one_reset;
    expected.insert(expected.end(), one_reset.begin(), one_reset.end());
    // Comparing the whole list also catches an extra, missing or swapped line change, not just a
    // wrong final state.
    EXPECT_EQ(rig.port->line_changes, expected);
}

TEST(Connect, PseudoTerminalWithoutModemLinesGivesANoteNotAFailure) {
    Rig rig;
    // Called without a guard on purpose: an exception here fails the test, so the unsupported
    // lines may lead to a note but must not stop the connection.
    rig.loader->connect(esp::ConnectMode::DefaultReset);
    EXPECT_THAT(rig.out.str(), HasSubstr("Note: setting DTR/RTS is not supported on this port"));
}

TEST(StubUpload, SendsTextThenDataAndWaitsForTheGreeting) {
    Rig rig;
    rig.loader->connect(esp::ConnectMode::NoReset);
    auto stub = rig.loader->run_stub();
    const auto& image = esp::esp32_stub();
    std::vector<Bytes> begins;
    for (const auto& c : rig.port->commands) {
        if (c.op == proto::MEM_BEGIN) {
            begins.push_back(c.payload);
        }
        if (c.op == proto::MEM_DATA) {
            // The first 16 bytes of a data command's payload are its header of four words. The
            // checksum covers just the bytes that follow, so the header is cut off before it is
            // computed.
            std::span data(c.payload.begin() + 16, c.payload.end());
            EXPECT_EQ(c.checksum, proto::checksum(data));
        }
    }
    ASSERT_EQ(begins.size(), 2u);
    // Rounds up to whole blocks of 0x1800 (6144) bytes: 6144 bytes need (6144 + 6143) / 6144 = 1
    // block, and 6145 bytes need 2.
    const auto blocks = [](std::size_t n) {
        return static_cast<std::uint32_t>((n + 0x17FF) / 0x1800);
    };
    // The four words are total size, block count, block size and load address. Text has to come
    // first and data second, as the order of begins shows.
    EXPECT_EQ(begins[0], u32s({static_cast<std::uint32_t>(image.text.size()),
                               blocks(image.text.size()), 0x1800, image.text_start}));
    EXPECT_EQ(begins[1], u32s({static_cast<std::uint32_t>(image.data.size()),
                               blocks(image.data.size()), 0x1800, image.data_start}));
    // MEM_END names the entry point and starts the stub, so it must follow the last block of both
    // segments.
    EXPECT_EQ(rig.port->commands.back().op, proto::MEM_END);
    EXPECT_EQ(rig.port->commands.back().payload, u32s({0, image.entry}));
    EXPECT_THAT(rig.out.str(), HasSubstr("Stub running..."));
}

// The greeting is the real proof that the stub runs. A missing reply to MEM_END is tolerated as
// long as the greeting arrives, while an acknowledged MEM_END without a greeting is still a
// failure.
TEST(StubUpload, LostMemEndReplyIsAcceptedButAMissingGreetingIsNot) {
    Rig quiet;
    quiet.module.answer_mem_end = false;
    quiet.loader->connect(esp::ConnectMode::NoReset);
    EXPECT_NO_THROW(quiet.loader->run_stub());

    Rig silent;
    silent.module.greet = false;
    silent.loader->connect(esp::ConnectMode::NoReset);
    EXPECT_THAT(silent.failure_of([&] { silent.loader->run_stub(); }),
                HasSubstr("timed out waiting for its OHAI greeting after 3.0 s"));
}

TEST(Write, CompressesVerifiesAndReports) {
    Rig rig(esp::Personality::Stub);
    // 40000 bytes fill nine sectors of 4096 and part of a tenth, so the write is widened to ten
    // sectors. That is why the report below says 40960 bytes.
    const Bytes data = pattern(40000, 3);
    std::vector<std::string> progress;
    testing_support::RecordingReporter report;
    report.on_text = [&](std::string_view s) { progress.emplace_back(s); };
    rig.loader->write_flash(write_args(0x8000, data), report);
    const auto& log = report.results;

    EXPECT_TRUE(std::equal(data.begin(), data.end(), rig.module.flash.begin() + 0x8000));
    // An ASSERT, because the next lines call front() and divide by the number of entries.
    ASSERT_FALSE(progress.empty());
    // There is one progress text per compressed block, so the first shows an equal share in whole
    // percent: with three blocks, 100 / 3 gives 33 %.
    EXPECT_EQ(progress.front(),
              "Writing at 0x00008000... (" + std::to_string(100 / progress.size()) + " %)");
    EXPECT_THAT(progress.back(), HasSubstr("(100 %)"));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("Wrote 40960 bytes ("));
    EXPECT_THAT(log[0], HasSubstr("compressed) at 0x00008000 in "));
    EXPECT_EQ(report.events.back(), "finish verify");
    // Blocks are 16 KiB slices of one zlib stream, numbered from 0.
    std::uint32_t seq = 0;
    for (const auto& c : rig.port->commands) {
        if (c.op == proto::FLASH_DEFL_DATA) {
            // The block number is the second header word, at byte 4. Checking it against a running
            // counter catches blocks that are skipped, repeated or out of order.
            EXPECT_EQ(proto::get_u32(c.payload, 4), seq++);
            EXPECT_LE(c.payload.size() - 16, 0x4000u);
        }
    }
    // The digest is requested after the data has been finished, so nothing may alter the flash
    // once it has been verified.
    EXPECT_EQ(rig.port->commands.back().op, proto::SPI_FLASH_MD5);
}

// Two modules written with the same bytes through one shared stream: each flash holds the
// bytes, and each module receives the very blocks a write of its own sends.
TEST(Write, WritesOfTheSameBytesOnTwoModulesShareOneCompressedStream) {
    const Bytes data = pattern(100000, 9);
    auto data_blocks = [](const Rig& rig) {
        std::vector<Bytes> blocks;
        for (const auto& c : rig.port->commands) {
            if (c.op == proto::FLASH_DEFL_DATA) {
                blocks.push_back(c.payload);
            }
        }
        return blocks;
    };
    // The reference run uses no shared stream. Its blocks and its report are what both sharing
    // modules must reproduce.
    Rig alone(esp::Personality::Stub);
    testing_support::RecordingReporter alone_report;
    alone.loader->write_flash(write_args(0x10000, data), alone_report);

    esp::SharedDeflate shared;
    Rig first(esp::Personality::Stub), second(esp::Personality::Stub);
    std::vector<std::string> results;
    for (Rig* rig : {&first, &second}) {
        esp::Args args = write_args(0x10000, data);
        args.shared_deflate = &shared;
        testing_support::RecordingReporter report;
        rig->loader->write_flash(args, report);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rig->module.flash.begin() + 0x10000));
        EXPECT_EQ(data_blocks(*rig), data_blocks(alone));
        ASSERT_EQ(report.results.size(), 1u);
        // "Wrote N bytes (M compressed)": the same figures as alone, but for the time.
        EXPECT_EQ(report.results[0].substr(0, report.results[0].find(" in ")),
                  alone_report.results[0].substr(0, alone_report.results[0].find(" in ")));
    }
    // Without this check the block comparisons above would also pass if no data blocks had been
    // recorded at all.
    EXPECT_FALSE(data_blocks(alone).empty());
    // Two writes but one stream: the second module took the compressed data made for the first.
    EXPECT_EQ(shared.streams(), 1u);
}

TEST(Write, PartialSectorsKeepTheirOtherBytes) {
    Rig rig(esp::Personality::Stub);
    // The flash starts out filled with known bytes rather than blank, so a neighbour that was
    // erased and not restored becomes visible.
    const Bytes before = pattern(rig.module.flash.size(), 99);
    rig.module.flash = before;
    const Bytes data = pattern(5000, 1);  // 0x1100 .. 0x2487: parts of two sectors
    rig.loader->write_flash(write_args(0x1100, data), updater::null_reporter());

    // Only the 5000 new bytes may differ from the old content. Comparing the whole flash also
    // catches a stray write far from the region.
    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 0x1100);
    EXPECT_EQ(rig.module.flash, expected);
    // The region written is whole sectors, 0x1000 .. 0x3000.
    for (const auto& c : rig.port->commands) {
        if (c.op == proto::FLASH_DEFL_BEGIN) {
            // The block count depends on how well the data compresses, so it is taken from the
            // command itself. The other words are fixed: 0x2000 bytes to write, blocks of 0x4000,
            // starting at 0x1000.
            EXPECT_EQ(c.payload, u32s({0x2000, proto::get_u32(c.payload, 4), 0x4000, 0x1000}));
        }
    }
    // Both ends of the region are partial sectors. The old bytes 0x1000 to 0x10FF and 0x2488 to
    // 0x2FFF must be read back before the erase, or they would be lost.
    EXPECT_EQ(rig.port->count(proto::READ_FLASH), 2u);
}

TEST(Write, FailuresAreNeverReportedAsSuccess) {
    struct Case {
        std::string name;
        std::function<void(MiniModule&)> fault;
        std::string message;
    };
    // The faults strike at different stages: while blocks are sent, when the stream is closed, and
    // when the finished flash is checked. An error on END covers a fault the module reports only
    // after accepting the blocks.
    const Case cases[] = {
        {"deferred error on END",
         [](MiniModule& m) {
             m.end_status = Bytes{0xC7, 0x00};
         },
         "FLASH_DEFL_END failed: inflate error (status C7 00)"},
        {"MD5 mismatch", [](MiniModule& m) { m.corrupt_md5 = true; },
         "MD5 of file does not match data in flash!"},
        {"stalled block", [](MiniModule& m) { m.stall_op = proto::FLASH_DEFL_DATA; },
         "Timed out waiting for the response to FLASH_DEFL_DATA after 3.0 s"},
    };
    for (const auto& c : cases) {
        Rig rig(esp::Personality::Stub);
        c.fault(rig.module);
        const Bytes data = pattern(8192, 5);
        testing_support::RecordingReporter report;
        EXPECT_THAT(rig.failure_of([&] { rig.loader->write_flash(write_args(0, data), report); }),
                    HasSubstr(c.message))
            << c.name;
        // A good write ends with "finish verify", so its absence shows that the user was not told
        // of a success before the exception.
        EXPECT_THAT(report.events, ::testing::Not(::testing::Contains("finish verify"))) << c.name;
    }
}

TEST(Write, ContentThatDoesNotFitFailsBeforeAnythingIsSent) {
    Rig rig(esp::Personality::Stub);
    const Bytes data(4097, 0);
    // 0x3FF000 is the last sector of a 4 MiB flash, with room for 4096 bytes, so 4097 is the
    // smallest length that must be refused.
    esp::Args args = write_args(0x3FF000, data, 4u << 20);
    args.file_name = "fs.img";
    try {
        rig.loader->write_flash(args, updater::null_reporter());
        FAIL() << "no FlashSizeError";
    } catch (const esp::FlashSizeError& e) {
        EXPECT_STREQ(e.what(),
                     "File 'fs.img' (length 4097) at offset 0x003ff000 will not fit in 4194304 "
                     "bytes of flash. Change the flash_size argument or flashing address.");
    }
    // The size check has to come before the first command, so that a refused write leaves the
    // flash untouched.
    EXPECT_TRUE(rig.port->commands.empty());
}

TEST(Write, StopsBetweenBlocksWhenInterrupted) {
    Rig rig(esp::Personality::Stub);
    const Bytes data = pattern(40000, 5);
    // The request is pending before the write begins, so the loader must notice it before the
    // first data block goes out.
    updater::request_interrupt();
    EXPECT_THROW(rig.loader->write_flash(write_args(0, data), updater::null_reporter()),
                 updater::Interrupted);
    // The interrupt request outlives this rig. Left set, it would also stop writes in later tests
    // of the same process. EXPECT_THROW does not leave the test on failure, so this line is
    // reached either way.
    updater::clear_interrupt();
    EXPECT_EQ(rig.port->count(proto::FLASH_DEFL_DATA), 0u);
}

TEST(Read, AcknowledgesCumulativelyAndChecksTheDigest) {
    Rig rig(esp::Personality::Stub);
    rig.module.flash = pattern(rig.module.flash.size(), 42);
    std::vector<std::size_t> seen;
    testing_support::RecordingReporter reporter;
    Bytes got = rig.loader->read_flash(0x100, 10000, reporter, "0x00000100");
    for (const auto& event : reporter.starting("advance ")) {
        // Skips the 8 characters of "advance " and keeps the number.
        seen.push_back(std::stoul(event.substr(8)));
    }
    EXPECT_EQ(got,
              Bytes(rig.module.flash.begin() + 0x100, rig.module.flash.begin() + 0x100 + 10000));
    // The 10000 bytes arrive as packets of 4096, 4096 and 1808. Each acknowledgement carries the
    // total received so far, not the size of the last packet, and goes out as a bare frame rather
    // than a command.
    EXPECT_EQ(rig.port->raw_frames,
              (std::vector<Bytes>{u32s({4096}), u32s({8192}), u32s({10000})}));
    EXPECT_EQ(seen, (std::vector<std::size_t>{4096, 8192, 10000}));
    // The request asks for what the stub does anyway: 4 KiB packets, one in flight.
    for (const auto& c : rig.port->commands) {
        if (c.op == proto::READ_FLASH) {
            EXPECT_EQ(c.payload, u32s({0x100, 10000, 0x1000, 1}));
        }
    }
    EXPECT_EQ(rig.port->count(proto::READ_FLASH), 1u);
}

TEST(Read, BadDataIsAnError) {
    // The faults hit three stages of a read: the digest at the end, the length of a packet, and
    // the reply to the request. The read of 8192 bytes is two full packets, so a packet of 0xfff
    // bytes is one short.
    const std::pair<std::function<void(MiniModule&)>, std::string> cases[] = {
        {[](MiniModule& m) { m.bad_read_digest = true; }, "Digest mismatch reading flash"},
        {[](MiniModule& m) { m.short_read_packet = true; },
         "expected 0x1000 bytes but received 0xfff bytes"},
        {[](MiniModule& m) { m.stall_op = proto::READ_FLASH; },
         "Timed out waiting for the response to READ_FLASH after 3.0 s"},
    };
    for (const auto& [fault, message] : cases) {
        Rig rig(esp::Personality::Stub);
        fault(rig.module);
        EXPECT_THAT(
            rig.failure_of([&] { rig.loader->read_flash(0, 8192, updater::null_reporter(), ""); }),
            HasSubstr(message));
    }
}

TEST(Baud, StubGetsTheCurrentSpeedAndThePortFollowsAfterTheReply) {
    Rig rig(esp::Personality::Stub);
    rig.loader->change_baud(921600);
    const auto& cmds = rig.port->commands;
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].op, proto::CHANGE_BAUDRATE);
    // The new speed comes first, then the speed in use when the command is sent. The reply still
    // arrives at the old speed, so the port may switch only after it has been read.
    EXPECT_EQ(cmds[0].payload, u32s({921600, 115200}));
    EXPECT_EQ(cmds[1].op, proto::READ_REG);  // the link is probed at the new speed
    EXPECT_EQ(rig.port->baud(), 921600u);
    EXPECT_THAT(rig.out.str(), HasSubstr("Changing baud rate to 921600\nChanged.\n"));
}

TEST(Baud, NoAnswerAtTheNewSpeedIsAFailure) {
    Rig rig(esp::Personality::Stub);
    // The speed command itself is answered and only the probe after it stays silent, so the
    // failure must come from checking the link at the new speed.
    rig.module.stall_op = proto::READ_REG;
    EXPECT_THAT(rig.failure_of([&] { rig.loader->change_baud(2000000); }),
                HasSubstr("No answer from the module at 2000000 baud"));
}

TEST(FlashId, CapacityByteGivesTheSizeAndUnknownFallsBackTo4MB) {
    // The third byte of the ID is the capacity as a power of two: 0x16 in 0x001640EF gives 1 <<
    // 22, or 4 MiB. 0xFF and 0x42 are not accepted as capacities and fall back to 4 MiB.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x001540EF, 2u << 20},  {0x001640EF, 4u << 20}, {0x001740C8, 8u << 20},
        {0x001840EF, 16u << 20}, {0x00FFFFFF, 4u << 20}, {0x004240EF, 4u << 20},
    };
    for (const auto& [id, size] : cases) {
        Rig rig(esp::Personality::Stub);
        rig.module.flash_id = id;
        EXPECT_EQ(rig.loader->detect_flash_size(), size) << std::hex << id;
        const bool known = esp::chip::flash_size_from_id(id).has_value();
        // The size alone cannot tell a real 4 MiB chip from the fallback, so the note must appear
        // exactly when the ID is unknown.
        EXPECT_EQ(rig.out.str().find("defaulting to 4MB") != std::string::npos, !known);
    }
}

TEST(EraseFlash, TheWaitForAChipEraseGrowsWithTheChip) {
    // The expected waits come to 30 s per megabyte: 8 MB gives 240 s and 16 MB gives 480 s.
    const std::pair<std::uint32_t, double> cases[] = {
        {0x001640EF, 120.0},  // 4 MB: the floor
        {0x001740C8, 240.0},  // 8 MB
        {0x001840EF, 480.0},  // 16 MB: several minutes
    };
    for (const auto& [id, seconds] : cases) {
        Rig rig(esp::Personality::Stub);
        rig.module.flash_id = id;
        rig.module.stall_op = esp::proto::ERASE_FLASH;
        // The loader learns the chip's size here, and the erase timeout depends on it, so this
        // must come before erase_flash(). The clock is read afterwards to leave detection out of
        // the measured wait.
        rig.loader->detect_flash_size();
        const auto before = rig.clock.now();
        EXPECT_THAT(rig.failure_of([&] { rig.loader->erase_flash(); }),
                    HasSubstr("Timed out waiting for the response to ERASE_FLASH"));
        const double waited = std::chrono::duration<double>(rig.clock.now() - before).count();
        // Measured on the fake clock, so the minutes pass at once. The upper bound leaves 10 s of
        // slack but still catches a wait sized for a larger chip.
        EXPECT_GE(waited, seconds) << std::hex << id;
        EXPECT_LT(waited, seconds + 10) << std::hex << id;
    }
}

}  // namespace
}  // namespace esp_test

// The esp32sim program as clients see it: its port, signals, flash file and fault rules.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/sim_launcher.h"
#include "sim_client.h"

namespace esp32sim::e2e {
namespace {

namespace proto = esp::proto;

Bytes w(std::initializer_list<std::uint32_t> ws) {
    return Client::words(ws);
}

// A file that cannot be opened gives an empty string, which then fails the caller's checks on size
// or content.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A running esp32sim on a pseudo-terminal with its own link, flash file and log. Extra arguments
// come after these three.
struct PtySim {
    explicit PtySim(std::vector<std::string> extra = {}) {
        // The counter goes up here, between the names: the first instance uses tty0 but flash1.bin
        // and log1.txt. The names still differ between instances.
        link = temp_path("tty" + std::to_string(counter++));
        flash = temp_path("flash" + std::to_string(counter) + ".bin");
        log = temp_path("log" + std::to_string(counter) + ".txt");
        // A flash file left by an earlier run would keep its old contents, while the tests count
        // on a flash that starts erased; an old log would likewise mix into the new one.
        std::filesystem::remove(flash);
        std::filesystem::remove(log);
        std::vector<std::string> args = {"--link", link, "--flash", flash, "--log", log};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<::e2e::SimLauncher>(args);
        // Waits for the announcement, so a test can open the link as soon as the constructor
        // returns.
        port_line = process->read_line();
    }
    // Shared by all instances, so that a test can run several simulators side by side.
    static inline int counter = 0;
    std::string link, flash, log, port_line;
    // Started in the constructor body, once the arguments are complete. As the last member it is
    // also the first to be destroyed.
    std::unique_ptr<::e2e::SimLauncher> process;
};

TEST(Esp32Sim, AnnouncesItsPortAndServesClientsOneAfterAnother) {
    PtySim sim;
    ASSERT_EQ(sim.port_line.rfind("port: /dev/pts/", 0), 0u) << sim.port_line;
    // Drops the six characters of "port: " and leaves the path the link must point to.
    EXPECT_EQ(std::filesystem::read_symlink(sim.link).string(), sim.port_line.substr(6));
    {
        // The braces close the first client before the second one opens the same port.
        PtyClient first(sim.link);
        EXPECT_EQ(first.sync(), proto::ROM_SYNC_VALUE);
        ASSERT_TRUE(first.upload_stub());
    }
    PtyClient second(sim.link);
    EXPECT_EQ(second.sync(), 0u);  // the stub the first client started is still running
    second.command(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG}));
    auto r = second.responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, proto::ESP32_MAGIC);
}

TEST(Esp32Sim, FlashFileIsCompleteAfterSigterm) {
    PtySim sim;
    // 64 KiB, sent below as four blocks of 0x4000 bytes.
    Bytes data(0x10000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The first byte is 7, not 0xFF, and the check for the first byte that is not erased
        // relies on that.
        data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    {
        PtyClient c(sim.link);
        ASSERT_TRUE(c.sync());
        ASSERT_TRUE(c.upload_stub());
        // Total size, number of blocks, block size and flash offset; 4 * 0x4000 must equal
        // 0x10000.
        c.command(proto::FLASH_BEGIN, w({0x10000, 4, 0x4000, 0x200000}));
        ASSERT_EQ(c.responses(1).size(), 1u);
        for (std::uint32_t i = 0; i < 4; ++i) {
            std::span<const std::uint8_t> block(data.data() + i * 0x4000, 0x4000);
            // Each block carries its sequence number and a checksum of its data, and its reply is
            // awaited before the next one goes out.
            c.command(proto::FLASH_DATA, proto::data_payload(block, i), proto::checksum(block));
            ASSERT_EQ(c.responses(1).size(), 1u);
        }
        c.command(proto::FLASH_END, w({1}));
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].data, (Bytes{0, 0}));
    }
    // The client is closed by now. An exit status of 0 shows that the program ended in order and
    // was not simply killed by the signal.
    sim.process->signal(SIGTERM);
    EXPECT_EQ(sim.process->wait_exit(), 0);
    std::string image = read_file(sim.flash);
    ASSERT_EQ(image.size(), 4u << 20);
    EXPECT_EQ(image.compare(0x200000, data.size(), std::string(data.begin(), data.end())), 0);
    // Everything in front of the written range is still erased, so the write did not start early.
    EXPECT_EQ(image.find_first_not_of('\xFF'), 0x200000u);
    std::string log = read_file(sim.log);
    EXPECT_NE(log.find("FLASH_BEGIN 0x00010000 0x00000004 0x00004000 0x00200000\n"),
              std::string::npos);
    // The last five characters are "EXIT" and its line end, so the log was written to its end too.
    EXPECT_EQ(log.substr(log.size() - 5), "EXIT\n");
    EXPECT_FALSE(std::filesystem::exists(sim.link));  // the link is removed on exit
}

TEST(Esp32Sim, AnEraseRegionPastTheEndWrapsOntoTheStartOfTheFlash) {
    // What a client that does not keep its erases inside the flash does to a real module: the
    // stub masks the address to 24 bits and the chip wraps it, wiping the bootloader.
    PtySim sim;
    // An erase can only be seen on bytes that are not 0xFF, so the fresh flash is first
    // overwritten with zeros while the simulator runs.
    PtyClient c(sim.link);
    ASSERT_TRUE(c.sync());
    ASSERT_TRUE(c.upload_stub());
    {
        // Opened for reading as well, so the file keeps its length under the running simulator.
        // The braces close the stream, and with it flush the zeros, before the erase is sent.
        std::fstream file(sim.flash, std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(4u << 20, '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // The range ends at 0x3FF000 + 0x2000 = 0x401000, which is 0x1000 past a 4 MB flash.
    c.command(proto::ERASE_REGION, w({0x3FF000, 0x2000}));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].data, (Bytes{0, 0}));  // no complaint
    const std::string image = read_file(sim.flash);
    // The last sector was erased, as asked.
    EXPECT_EQ(image.find_first_not_of('\xFF', 0x3FF000), std::string::npos);
    EXPECT_EQ(image.find_first_not_of('\xFF'), 0x1000u);  // the first sector is gone
    // The zeros between the two erased sectors are untouched.
    EXPECT_EQ(image.find_first_not_of('\0', 0x1000), 0x3FF000u);
}

TEST(Esp32Sim, Sigusr1ResetsIntoTheRomLoader) {
    PtySim sim({"--boot", "app"});
    PtyClient c(sim.link);
    EXPECT_FALSE(c.sync());  // the application ignores SYNC
    sim.process->signal(SIGUSR1);
    // Takes the boot text off the line before SYNC is sent, so that it does not run into the
    // reply.
    Bytes banner = c.read(500ms);
    EXPECT_NE(std::string(banner.begin(), banner.end()).find("waiting for download"),
              std::string::npos);
    EXPECT_EQ(c.sync(), proto::ROM_SYNC_VALUE);
}

// Where no client can reset the module (a pseudo-terminal without a bridge), esp32sim says at
// start how each new command gets a loader; where one can, it says nothing of it.
TEST(Esp32Sim, SaysAtStartWhenEachNewCommandNeedsAReset) {
    PtySim plain;
    ASSERT_FALSE(plain.port_line.empty());
    // The port line has been read by now, so the program is past its start when its error output
    // is looked at.
    const std::string note = plain.process->errors();
    for (const std::string& part : {std::string("a pseudo-terminal has no reset lines (DTR/RTS)"),
                                    std::string("in its ROM loader for one command only"),
                                    "`kill -USR1 " + std::to_string(plain.process->pid()) + "`",
                                    std::string("--rfc2217 HOST:PORT")}) {
        EXPECT_NE(note.find(part), std::string::npos) << part << " in " << note;
    }
    // A single line end means that the parts above all stand in one line.
    EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;

    PtySim app({"--boot", "app"});
    EXPECT_NE(app.process->errors().find("the module runs its application."), std::string::npos);

    PtySim bridge({"--bridge"});
    ::e2e::SimLauncher rfc2217({"--rfc2217", "127.0.0.1:0"});
    // Both must have announced a port first; otherwise an empty error output could just mean that
    // they had not started yet.
    ASSERT_FALSE(bridge.port_line.empty());
    ASSERT_FALSE(rfc2217.read_port().empty());
    EXPECT_EQ(bridge.process->errors(), "");
    EXPECT_EQ(rfc2217.errors(), "");
}

TEST(Esp32Sim, LineSpeedMustMatchTheModulesUart) {
    PtySim sim;
    // The client opens at 921600, so what it sends reaches the module as garbage.
    PtyClient c(sim.link, 921600);
    EXPECT_FALSE(c.sync());  // the ROM listens at 115200
    EXPECT_FALSE(c.sync());
    // Garbage may have opened a frame in the module's decoder: retry as real clients do.
    auto read_magic = [&] {
        // Up to three tries of 300 ms each. The first reply decides, so a wrong value is not tried
        // again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            c.command(proto::READ_REG, w({proto::CHIP_DETECT_MAGIC_REG}));
            auto r = c.responses(1, 300ms);
            if (!r.empty()) {
                return r[0].value == proto::ESP32_MAGIC;
            }
        }
        return false;
    };
    c.set_baud(115200);
    ASSERT_TRUE(read_magic());
    // The module changes speed after its reply and the client does not, so the next reads must
    // fail until set_baud makes the two match again.
    c.command(proto::CHANGE_BAUDRATE, w({921600, 0}));
    ASSERT_EQ(c.responses(1).size(), 1u);  // answered at the old speed
    EXPECT_FALSE(read_magic());            // still at 115200: garbage both ways
    c.set_baud(921600);
    EXPECT_TRUE(read_magic());
}

TEST(Esp32Sim, DisconnectFaultClosesThePortAndANewOneTakesOver) {
    // The rule hits the first READ_REG, so which register is asked for below does not matter.
    PtySim sim({"--fault", "disconnect:READ_REG:1"});
    PtyClient c(sim.link);
    c.command(proto::READ_REG, w({0}));
    EXPECT_TRUE(c.hung_up(2000ms));
    // The same process goes on and prints a second port line for the new pseudo-terminal.
    std::string next = sim.process->read_line();
    ASSERT_EQ(next.rfind("port: /dev/pts/", 0), 0u) << next;
    // The link now points to the new terminal, so clients that use the link need not know that the
    // path changed.
    EXPECT_EQ(std::filesystem::read_symlink(sim.link).string(), next.substr(6));
    PtyClient again(sim.link);
    EXPECT_EQ(again.sync(), proto::ROM_SYNC_VALUE);
}

TEST(Esp32Sim, BridgeOnThePseudoTerminal) {
    // The last byte is an XOR check: 'F' ^ '0' ^ 0x55 = 0x46 ^ 0x30 ^ 0x55 = 0x23. In the reply
    // the four '0' cancel out and 'F' ^ 'C' leaves 0x05.
    const Bytes version_request = {0x1B, 0x55, 'F', '0', 'F' ^ '0' ^ 0x55};
    const Bytes version_reply = {0x1B, 0x75, 'F', '0', '0', '0', '0', 'C', 0x05};
    {
        PtySim bare;  // no bridge: the request goes unanswered and the ROM carries on
        PtyClient c(bare.link);
        c.write(version_request);
        EXPECT_TRUE(c.read(200ms).empty());
        EXPECT_EQ(c.sync(), proto::ROM_SYNC_VALUE);
    }
    PtySim sim({"--bridge", "--boot", "app"});
    PtyClient c(sim.link);
    c.write(version_request);
    // Stops as soon as the whole reply is in and does not wait out the 500 ms.
    EXPECT_EQ(c.read(500ms, version_reply.size()), version_reply);
    c.write({0x1B, 0x55, 'P', '0', 'P' ^ '0' ^ 0x55});  // enter programming mode
    // Read without a size limit, because the bridge's reply and the boot text of the restarted
    // module arrive one after the other.
    Bytes after = c.read(500ms);
    std::string text(after.begin(), after.end());
    // The hex escape ends before the "u", which is not a hex digit, so this looks for 0x1B 0x75,
    // the start of a bridge reply, at the very front.
    EXPECT_EQ(text.find("\x1bu"), 0u);
    EXPECT_NE(text.find("waiting for download"), std::string::npos);
    EXPECT_EQ(c.sync(), proto::ROM_SYNC_VALUE);
}

TEST(Esp32Sim, RejectsABadCommandLine) {
    // The first entry names its type because the element type of the list cannot be deduced from
    // nested braces alone.
    for (std::vector<std::string> args : {std::vector<std::string>{"--flash-size", "3MB"},
                                          {"--mac", "24:0A:C4"},
                                          {"--fault", "drop:NOPE:1"},
                                          {"--stub-version", "0.8"},
                                          {"--link", "/tmp/x", "--rfc2217", "localhost:0"}}) {
        ::e2e::SimLauncher p(args);
        EXPECT_EQ(p.wait_exit(), 2) << args[0];
    }
}

// RFC 2217 client: telnet with IAC escaping and COM-PORT-OPTION subnegotiation.
class TelnetClient : public Client {
  public:
    explicit TelnetClient(const std::string& host_port) {
        // The last colon divides host from port.
        auto colon = host_port.rfind(':');
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(),
                          &hints, &res) != 0) {
            throw std::runtime_error("resolve");
        }
        fd_ = ::socket(res->ai_family, SOCK_STREAM, 0);
        // The result is kept so that the address list can be freed before a failure is thrown.
        int rc = ::connect(fd_, res->ai_addr, res->ai_addrlen);
        ::freeaddrinfo(res);
        if (rc != 0) {
            throw std::runtime_error("connect");
        }
    }
    ~TelnetClient() override { ::close(fd_); }

    // Sends bytes as they are, telnet commands included. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    void raw(const Bytes& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // Client data may contain 0xFF, which telnet takes as the start of a command, so it is
    // doubled: 01 FF 02 goes out as 01 FF FF 02.
    void write(const Bytes& bytes) override {
        Bytes e;
        for (auto b : bytes) {
            e.push_back(b);
            if (b == 0xFF) {
                e.push_back(0xFF);
            }
        }
        raw(e);
    }
    // Frames one COM-PORT-OPTION request: sb(5, {8}) sends FF FA 2C 05 08 FF F0. The value is not
    // escaped, so it must not contain 0xFF.
    void sb(std::uint8_t cmd, const Bytes& value) {
        Bytes m = {0xFF, 250, 44, cmd};
        m.insert(m.end(), value.begin(), value.end());
        m.push_back(0xFF);
        m.push_back(240);
        raw(m);
    }
    // Two separate requests, DTR first, so between them the new DTR stands beside the old RTS for
    // a moment.
    void lines(bool dtr, bool rts) {
        sb(5, {static_cast<std::uint8_t>(dtr ? 8 : 9)});
        sb(5, {static_cast<std::uint8_t>(rts ? 11 : 12)});
    }
    // Data bytes (telnet commands and subnegotiations removed; replies kept in `control`).
    Bytes read(std::chrono::milliseconds timeout, std::size_t enough = SIZE_MAX) override {
        // Returns what has come in when the time is up, the connection ends or `enough` bytes are
        // there. A received chunk is decoded whole, so the result can be longer than `enough`.
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < enough) {
            // Worked out anew in each round, so that a slow trickle of bytes cannot stretch the
            // timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                std::uint8_t b = buf[i];
                // States: 0 plain data, 1 after an 0xFF, 2 before the option byte of a verb, 3
                // inside a subnegotiation, 4 after an 0xFF inside one.
                if (state_ == 0) {
                    if (b == 0xFF) {
                        state_ = 1;
                    } else {
                        out.push_back(b);
                    }
                } else if (state_ == 1) {
                    // A doubled 0xFF is one data byte, the reverse of what write() does.
                    if (b == 0xFF) {
                        out.push_back(b);
                        state_ = 0;
                    } else if (b == 250) {
                        state_ = 3;
                        control.emplace_back();
                    } else {
                        state_ = 2;  // verb; option follows
                    }
                } else if (state_ == 2) {
                    state_ = 0;
                } else if (state_ == 3) {
                    if (b == 0xFF) {
                        state_ = 4;
                    } else {
                        control.back().push_back(b);
                    }
                } else {
                    // 240 closes the subnegotiation. Another byte belongs to the value, so a
                    // doubled 0xFF is kept as one.
                    state_ = b == 240 ? 0 : 3;
                    if (b != 240) {
                        control.back().push_back(b);
                    }
                }
            }
        }
        return out;
    }
    // One entry per subnegotiation, starting with the option number 44 and the reply code, without
    // the telnet framing.
    std::vector<Bytes> control;

  private:
    int fd_ = -1;
    // Kept between calls, because a telnet sequence can be split over two receives or two reads.
    int state_ = 0;
};

TEST(Esp32Sim, Rfc2217AutoResetCircuitAndEscaping) {
    ::e2e::SimLauncher sim({"--rfc2217", "127.0.0.1:0", "--boot", "app"});
    std::string line = sim.read_line();
    ASSERT_EQ(line.rfind("port: rfc2217://127.0.0.1:", 0), 0u) << line;
    TelnetClient c(line.substr(16));
    c.sb(1, {0x00, 0x01, 0xC2, 0x00});  // 115200
    // The data is dropped; the call is made for the reply it collects in `control`.
    c.read(200ms);
    ASSERT_FALSE(c.control.empty());
    // The server answers request 1 with code 101 and the speed it has set: 0x0001C200 is 115200.
    EXPECT_EQ(c.control.back(), (Bytes{44, 101, 0x00, 0x01, 0xC2, 0x00}));
    EXPECT_FALSE(c.sync());  // application running
    // Classic reset into the bootloader.
    c.lines(false, true);
    std::this_thread::sleep_for(100ms);
    c.lines(true, false);
    std::this_thread::sleep_for(50ms);
    c.lines(false, false);
    Bytes banner = c.read(500ms);
    EXPECT_NE(std::string(banner.begin(), banner.end()).find("waiting for download"),
              std::string::npos);
    ASSERT_EQ(c.sync(), proto::ROM_SYNC_VALUE);
    // 0xFF both ways: written through WRITE_REG, read back through READ_REG.
    c.command(proto::WRITE_REG, w({0x3FF00010, 0xFFFF00FF, 0xFFFFFFFF, 0}));
    ASSERT_EQ(c.responses(1).size(), 1u);
    c.command(proto::READ_REG, w({0x3FF00010}));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].value, 0xFFFF00FFu);
    // Hard reset: RTS pulse with DTR released boots the application again.
    c.lines(false, true);
    std::this_thread::sleep_for(100ms);
    // DTR stays released when the chip comes out of reset, so the boot pin is high and the
    // application starts.
    c.lines(false, false);
    Bytes boot = c.read(500ms);
    EXPECT_NE(std::string(boot.begin(), boot.end()).find("SPI_FAST_FLASH_BOOT"), std::string::npos);
}

}  // namespace
}  // namespace esp32sim::e2e

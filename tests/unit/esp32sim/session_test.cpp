// The line between host and module (speed mismatch), the bridge and the auto-reset circuit.
#include <thread>

#include "module_harness.h"
#include "session.h"

namespace esp32sim::testing {
namespace {

// Puts the session between a fake host port and a real module and checks what crosses it in each
// direction. Bytes from the host pass through the session to the module, or are answered by the
// bridge, and the module's output ends up in the port's buffer. The speed tests change only the
// host's baud rate, the bridge tests send request frames, and the reset test drives the modem
// lines. That last test waits in real time, unlike the module tests with their manual clock.
struct FakePort : HostPort {
    Bytes received;
    std::uint32_t baud = 115200;
    int drops = 0;
    void write_to_host(std::span<const std::uint8_t> b) override {
        received.insert(received.end(), b.begin(), b.end());
    }
    std::uint32_t host_baud() override { return baud; }
    void drop_connection() override { ++drops; }
    std::string take() {
        std::string s(received.begin(), received.end());
        received.clear();
        return s;
    }
};

// Session and module need each other: the module takes the session as its link when constructed,
// and the session learns of the module through attach(). The boot comes last because its text
// already travels through the session to the port.
struct Rig {
    explicit Rig(SessionOptions o = {}) : session(port, o), module(flash, session, faults, log) {
        session.attach(module);
        module.boot(true);
    }
    std::size_t sync_replies() {
        // Discards earlier output, so that only answers to this SYNC are counted. Garbled bytes
        // that do not decode into a response count as nothing.
        port.received.clear();
        session.from_host(
            esp::slip_encode(proto::command_packet(proto::SYNC, proto::sync_payload())));
        esp::SlipDecoder d;
        d.feed(port.received);
        port.received.clear();
        std::size_t n = 0;
        while (auto f = d.next_frame()) {
            n += proto::parse_response(*f).has_value();
        }
        return n;
    }
    NorFlash flash{2u << 20};
    FakePort port;
    FaultPlan faults;
    CommandLog log;
    Session session;
    Module module;
};

TEST(Line, SpeedMismatchTurnsBothDirectionsIntoGarbage) {
    Rig rig;
    EXPECT_NE(rig.port.take().find("waiting for download"), std::string::npos);
    // Only the host's side changes; the module stays at the ROM's 115200.
    rig.port.baud = 921600;
    rig.session.reset_into_rom();
    std::string banner = rig.port.take();
    // Bytes still arrive at the wrong speed, but are unreadable. An empty result would mean that
    // nothing was sent at all.
    EXPECT_FALSE(banner.empty());
    EXPECT_EQ(banner.find("waiting for download"), std::string::npos);
    EXPECT_EQ(rig.sync_replies(), 0u);  // the module cannot read the host
    rig.port.baud = 115200;
    // Equal speeds are enough to recover, without another reset, so the garbled SYNC left nothing
    // behind that blocks the next one.
    EXPECT_EQ(rig.sync_replies(), 8u);
}

TEST(Bridge, AnswersItsRequestsAndPassesEverythingElse) {
    SessionOptions o;
    o.bridge = true;
    Rig rig(o);
    rig.module.boot(false);  // the module runs its application
    rig.port.take();
    struct Case {
        std::uint8_t cmd;
        const char* value;
    } cases[] = {{'I', "000A"}, {'H', "0003"}, {'F', "000C"}};
    for (auto c : cases) {
        rig.session.from_host(bridge_request_frame(c.cmd));
        Bytes reply = rig.port.received;
        rig.port.received.clear();
        ASSERT_EQ(reply.size(), BRIDGE_REPLY_LEN);
        EXPECT_EQ(reply,
                  bridge_reply_frame(c.cmd, '0',
                                     static_cast<std::uint16_t>(std::stoi(c.value, nullptr, 16))));
        // Characters 4 to 7 hold the value as four hexadecimal digits: 000A is 10.
        EXPECT_EQ(std::string(reply.begin() + 4, reply.begin() + 8), c.value);
        // 0xC0 is the SLIP frame delimiter, so a reply without it cannot open or close a frame in
        // the host's decoder.
        EXPECT_EQ(std::count(reply.begin(), reply.end(), 0xC0), 0);
    }
    EXPECT_EQ(rig.sync_replies(), 0u);  // the application ignores SYNC
    rig.session.from_host(bridge_request_frame('P'));
    std::string after_enter = rig.port.take();
    EXPECT_NE(after_enter.find("waiting for download"), std::string::npos);
    EXPECT_EQ(rig.sync_replies(), 8u);  // SLIP passes through to the ROM
    rig.session.from_host(bridge_request_frame('X', '1'));
    EXPECT_NE(rig.port.take().find("SPI_FAST_FLASH_BOOT"), std::string::npos);
    EXPECT_EQ(rig.module.state(), ModuleState::App);
}

TEST(Bridge, FramesMatchTheDocumentedExamples) {
    // The last byte is the XOR of command, argument and 0x55: 0x46 ^ 0x30 ^ 0x55 = 0x23.
    EXPECT_EQ(bridge_request_frame('F'), (Bytes{0x1B, 0x55, 0x46, 0x30, 0x23}));
    // Here the XOR runs over command, status and the four digits, without 0x75. The four 0x30
    // bytes cancel out, leaving 0x46 ^ 0x43 = 0x05.
    EXPECT_EQ(bridge_reply_frame('F', '0', 12),
              (Bytes{0x1B, 0x75, 0x46, 0x30, 0x30, 0x30, 0x30, 0x43, 0x05}));
}

TEST(Bridge, LeavesRequestLookalikesInsideSlipFramesAlone) {
    BridgeFilter f;
    // The checksum is valid, so only the enclosing 0xC0 bytes keep this from being taken as a
    // request.
    Bytes frame = {0xC0, 0x1B, 0x55, 'F', '0', static_cast<std::uint8_t>('F' ^ '0' ^ 0x55), 0xC0};
    auto events = f.from_host(frame);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].passthrough, frame);
    // The right checksum would be 0x23. The rejected bytes and the one after them come out
    // together, unchanged and in order.
    auto broken = f.from_host(Bytes{0x1B, 0x55, 'F', '0', 0x00, 'x'});  // bad checksum
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].passthrough, (Bytes{0x1B, 0x55, 'F', '0', 0x00, 'x'}));
    auto split = f.from_host(Bytes{0x1B, 0x55});  // a request split across reads
    // The beginning is held back until the rest decides whether it is a request, so the filter
    // keeps state between calls.
    EXPECT_TRUE(split.empty());
    split = f.from_host(Bytes{'R', '0', static_cast<std::uint8_t>('R' ^ '0' ^ 0x55)});
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].request->command, 'R');
}

TEST(AutoReset, ClassicSequenceEntersDownloadHardResetRunsTheApp) {
    Rig rig;
    rig.module.boot(false);
    // Waits slightly longer than the delay on the reset line, then lets tick() act on the time
    // that has passed.
    auto settle = [&] {
        std::this_thread::sleep_for(Session::EN_RC_DELAY + std::chrono::milliseconds(2));
        rig.session.tick();
    };
    // Both lines asserted at once (a terminal opening the port): no reset.
    rig.session.set_modem_lines(true, true);
    settle();
    EXPECT_EQ(rig.module.state(), ModuleState::App);
    // Classic: DTR off, RTS on (EN low), DTR on, RTS off, wait, DTR off.
    rig.session.set_modem_lines(false, false);
    rig.session.set_modem_lines(false, true);
    // Holding in reset takes effect at once, with no settling; leaving it is what takes the delay.
    EXPECT_EQ(rig.module.state(), ModuleState::InReset);
    rig.session.set_modem_lines(true, true);
    rig.session.set_modem_lines(true, false);
    // DTR has to stay asserted until the delay is over, because it selects download mode as the
    // chip leaves reset.
    settle();
    rig.session.set_modem_lines(false, false);
    EXPECT_EQ(rig.module.state(), ModuleState::Rom);
    // Hard reset: RTS pulse with DTR released.
    rig.session.set_modem_lines(false, true);
    rig.session.set_modem_lines(false, false);
    // DTR is released throughout this pulse, so the same wait ends in the application instead of
    // the ROM.
    settle();
    EXPECT_EQ(rig.module.state(), ModuleState::App);
}

}  // namespace
}  // namespace esp32sim::testing

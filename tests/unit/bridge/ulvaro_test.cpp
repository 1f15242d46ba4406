// The bridge client against a scripted port with a virtual clock: what it sends, which bytes it
// accepts as a reply, and how long it waits.
#include "bridge/ulvaro.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using bridge::BridgeError;
using bridge::Ulvaro;

// The far side of the fake port, shared by the test and every port the client opens.
struct Wire {
    // Starts at the clock's zero and moves only when a read times out or the client sleeps, so a
    // test can check exact durations without spending real time.
    std::chrono::steady_clock::time_point now{};
    std::deque<std::uint8_t> input;  // bytes waiting for the client
    Bytes written;
    std::size_t chunk = 4096;  // most bytes one read hands over
    int opened = 0;
    // Counts calls to close(), not destroyed ports, so a second close that reached the port would
    // show up here.
    int closed = 0;
    // Called with each write; a scripted device pushes its answer here.
    std::function<void(const Bytes&)> on_write;

    void push(const Bytes& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    void push(const std::string& text) { input.insert(input.end(), text.begin(), text.end()); }
};

// Holds only a reference to the Wire, so input, counters and clock live on when the client closes
// one port and opens another. The Wire has to outlive every port.
class FakePort : public serial::Port {
  public:
    explicit FakePort(Wire& wire) : wire_(wire) { ++wire_.opened; }
    const std::string& name() const override { return name_; }
    void set_baud(std::uint32_t baud) override { baud_ = baud; }
    std::uint32_t baud() const override { return baud_; }
    // The answer is scripted inside the write, so it is already waiting when write returns. A
    // client that discarded input after sending would lose it.
    void write(std::span<const std::uint8_t> data) override {
        Bytes bytes(data.begin(), data.end());
        wire_.written.insert(wire_.written.end(), bytes.begin(), bytes.end());
        if (wire_.on_write)
            wire_.on_write(bytes);
    }
    // With data waiting it returns at once and the clock stands still. Only an empty input costs
    // time, and then the full timeout.
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        if (wire_.input.empty()) {
            wire_.now += timeout;  // nothing comes: the whole wait passes
            return 0;
        }
        // The smallest of three limits wins: with room for 9 bytes, a chunk of 3 and 9 bytes
        // waiting, one read gives 3 and leaves 6.
        std::size_t n = std::min({buffer.size(), wire_.chunk, wire_.input.size()});
        for (std::size_t i = 0; i < n; ++i) {
            buffer[i] = wire_.input.front();
            wire_.input.pop_front();
        }
        return n;
    }
    void discard_input() override { wire_.input.clear(); }
    bool set_dtr(bool) override { return false; }
    bool set_rts(bool) override { return false; }
    void close() override { ++wire_.closed; }

  private:
    Wire& wire_;
    std::string name_ = "/dev/fake";
    std::uint32_t baud_ = 115200;
};

// Builds a nine-byte reply whose checksum fits whatever it is given, even digits that the parser
// must reject.
Bytes reply_frame(char cmd, char status, const std::string& hex4) {
    Bytes f = {0x1B, 0x75, static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(status)};
    for (char digit : hex4)
        f.push_back(static_cast<std::uint8_t>(digit));
    std::uint8_t chk = 0;
    // The checksum leaves out the two start bytes. For F, 0 and "000C" it runs 0x46 ^ 0x30 = 0x76,
    // then 0x46, 0x76, 0x46 over the three zeros, and ends at 0x46 ^ 0x43 = 0x05.
    for (std::size_t i = 2; i < f.size(); ++i)
        chk ^= f[i];
    f.push_back(chk);
    return f;
}

// Uses the client's own frame builder, so comparing with it shows which request was sent, not that
// the layout is right. The literal bytes in MatchTheDocumentedExamples settle the layout.
Bytes request_bytes(char cmd, char arg = '0') {
    auto f = bridge::request_frame(static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(arg));
    return {f.begin(), f.end()};
}

// A bridge as the protocol describes it: answers every well-formed request frame.
struct ScriptedBridge {
    explicit ScriptedBridge(Wire& wire) : wire_(wire) {
        // The callback keeps a pointer to this object, so nothing may be written to the wire after
        // the device is gone. Tests declare it after the fixture, and closing a port does not call
        // the callback.
        wire_.on_write = [this](const Bytes& bytes) {
            // Tries every offset, so several frames in one write are all answered. Adding 5 to i
            // instead of subtracting it from the size keeps a short write from wrapping the
            // unsigned bound.
            for (std::size_t i = 0; i + 5 <= bytes.size(); ++i) {
                // The request checksum takes in the 0x55 marker, unlike the reply's: F0 gives 0x46
                // ^ 0x30 ^ 0x55 = 0x23.
                if (bytes[i] != 0x1B || bytes[i + 1] != 0x55 ||
                    bytes[i + 4] != (bytes[i + 2] ^ bytes[i + 3] ^ 0x55))
                    continue;
                requests.push_back(
                    std::string{static_cast<char>(bytes[i + 2]), static_cast<char>(bytes[i + 3])});
                answer(static_cast<char>(bytes[i + 2]));
            }
        };
    }
    void answer(char cmd) {
        switch (cmd) {
            case 'I':
                return wire_.push(reply_frame('I', '0', "000A"));
            case 'H':
                return wire_.push(reply_frame('H', '0', "0003"));
            case 'F':
                return wire_.push(reply_frame('F', '0', "BEEF"));
            case 'P':
            case 'X':
            case 'R':
                // Reply and banner are queued together, so text is left in the input once the
                // client has read its nine bytes.
                wire_.push(reply_frame(cmd, '0', "0000"));
                return wire_.push(
                    std::string("rst:0x1 (POWERON_RESET)\r\nwaiting for download\r\n"));
            default:
                return wire_.push(reply_frame(cmd, 'E', "0000"));
        }
    }
    Wire& wire_;
    std::vector<std::string> requests;
};

// The clock functions and the port factory capture this, so a fixture must stay where it was
// built.
struct ClientFixture {
    ClientFixture() {
        bridge::UlvaroClock clock{[this] { return wire.now; },
                                  [this](std::chrono::milliseconds d) {
                                      // A sleep moves the same clock that read timeouts move, and
                                      // is also added up on its own so that tests can tell the two
                                      // kinds of waiting apart.
                                      wire.now += d;
                                      slept += d;
                                  }};
        client = std::make_unique<Ulvaro>(
            "/dev/fake", [this] { return std::make_unique<FakePort>(wire); },
            bridge::UlvaroTiming{}, clock);
    }
    std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wire.now - start);
    }
    // Declared before client, so it is destroyed after it. The port still refers to it while the
    // client shuts down.
    Wire wire;
    std::chrono::milliseconds slept{0};
    std::unique_ptr<Ulvaro> client;
};

TEST(BridgeFrames, MatchTheDocumentedExamples) {
    EXPECT_EQ(request_bytes('F'), (Bytes{0x1B, 0x55, 0x46, 0x30, 0x23}));
    auto reply = bridge::parse_reply(Bytes{0x1B, 0x75, 0x46, 0x30, 0x30, 0x30, 0x30, 0x43, 0x05});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->command, 'F');
    EXPECT_EQ(reply->status, '0');
    EXPECT_EQ(reply->value, 12);
    // The largest value must come back as 65535, not as a negative number.
    EXPECT_EQ(bridge::parse_reply(reply_frame('I', '0', "FFFF"))->value, 0xFFFF);
}

TEST(BridgeFrames, MalformedRepliesAreNotReplies) {
    Bytes good = reply_frame('F', '0', "000C");
    // Changes one byte of a copy and leaves the checksum as it was. The start bytes are not
    // covered by it, so only the marker check can reject the first two cases.
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes f = good;
        f[at] = value;
        return f;
    };
    // The two bad-digit frames carry a matching checksum, so they can fail only on their digits.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"wrong start", with(0, 0x1C)},
        {"request marker", with(1, 0x55)},
        {"bad checksum", with(8, good[8] ^ 0x01)},
        {"lower-case hex", reply_frame('F', '0', "000c")},
        {"not a hex digit", reply_frame('F', '0', "00G0")},
        {"short", Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& [what, frame] : cases) {
        EXPECT_FALSE(bridge::parse_reply(frame)) << what;
    }
}

TEST(Ulvaro, ReadsIdentityInTheRequestsOrderAndKeepsThePortOpen) {
    ClientFixture f;
    ScriptedBridge device(f.wire);
    EXPECT_TRUE(f.client->isdetected());
    EXPECT_EQ(f.client->read_product_id(), 10);
    EXPECT_EQ(f.client->read_hw_version(), 3);
    EXPECT_EQ(f.client->read_fw_version(), 0xBEEF);
    // The first F0 comes from isdetected, which asks for the firmware version.
    EXPECT_EQ(device.requests, (std::vector<std::string>{"F0", "I0", "H0", "F0"}));
    EXPECT_EQ(f.wire.opened, 1);
    f.client->close();
    f.client->close();
    EXPECT_EQ(f.wire.closed, 1);
    // A request after close opens the port again.
    EXPECT_EQ(f.client->read_hw_version(), 3);
    EXPECT_EQ(f.wire.opened, 2);
    // Destroying the client must call close() on the port, since destroying a FakePort alone
    // counts nothing.
    f.client.reset();
    EXPECT_EQ(f.wire.closed, 2);
}

TEST(Ulvaro, ModeCommandsSendTheirFrames) {
    const std::vector<std::pair<std::function<void(Ulvaro&)>, std::string>> cases = {
        {[](Ulvaro& u) { u.enter_vorlix_programming_mode(); }, "P0"},
        {[](Ulvaro& u) { u.exit_vorlix_programming_mode(true); }, "X1"},
        {[](Ulvaro& u) { u.exit_vorlix_programming_mode(false); }, "X0"},
        {[](Ulvaro& u) { u.reset_vorlix_module(); }, "R0"},
    };
    for (const auto& [call, frame] : cases) {
        ClientFixture f;
        ScriptedBridge device(f.wire);
        call(*f.client);
        EXPECT_EQ(device.requests, std::vector<std::string>{frame});
        // Compares everything written, so a repeated frame or a stray byte would fail here even
        // though the scripted bridge had answered.
        EXPECT_EQ(f.wire.written, request_bytes(frame[0], frame[1]));
    }
}

TEST(Ulvaro, EnteringProgrammingModeWaitsAndDropsTheBanner) {
    ClientFixture f;
    ScriptedBridge device(f.wire);
    f.client->enter_vorlix_programming_mode();
    EXPECT_GE(f.slept, 50ms);
    EXPECT_TRUE(f.wire.input.empty()) << "the download banner must not reach the loader";
}

TEST(Ulvaro, SilentPortIsNotDetectedWithinTheDetectionTime) {
    ClientFixture f;
    const auto start = f.wire.now;
    EXPECT_FALSE(f.client->isdetected());
    EXPECT_LE(f.elapsed_since(start), 200ms);
    // Only firmware version requests went out: nothing that could move the module.
    Bytes expected = request_bytes('F');
    // One retry is allowed within the detection time, so either one or two identical frames pass.
    Bytes twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_THAT(f.wire.written, testing::AnyOf(expected, twice));
}

TEST(Ulvaro, NoReplyIsAFailureAfterTheReplyTime) {
    ClientFixture f;
    const auto start = f.wire.now;
    try {
        f.client->read_product_id();
        FAIL() << "expected a failure";
    } catch (const BridgeError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("No reply from the PIC bridge on /dev/fake"));
        EXPECT_THAT(e.what(), testing::HasSubstr("product id"));
    }
    // The bound is exact: a last read that waited past the deadline would push the virtual clock
    // beyond 500 ms.
    EXPECT_EQ(f.elapsed_since(start), 500ms);
}

TEST(Ulvaro, SkipsStaleInputNoiseAndDamagedFrames) {
    ClientFixture f;
    f.wire.chunk = 3;  // the reply arrives in pieces
    // An old reply still waiting in the input must not be taken for the new one.
    f.wire.push(reply_frame('F', '0', "0001"));
    // Each frame has its own value: 1 stale, 2 damaged, 9 for the other command, 12 real. A wrong
    // result therefore tells which frame was taken.
    Bytes damaged = reply_frame('F', '0', "0002");
    damaged[8] ^= 0x40;
    Bytes real = reply_frame('F', '0', "000C");
    f.wire.on_write = [&](const Bytes&) {
        // The colour codes contain 0x1B followed by '[', so that byte alone must not count as the
        // start of a reply.
        f.wire.push(std::string("I (31) boot: \x1b[0;32mESP-IDF\x1b[0m\r\n"));
        f.wire.push(damaged);
        f.wire.push(Bytes{0x1B, 0x75});              // a start cut short by the next frame
        f.wire.push(reply_frame('I', '0', "0009"));  // a reply to another command
        f.wire.push(real);
    };
    EXPECT_EQ(f.client->read_fw_version(), 12);
}

TEST(Ulvaro, ErrorStatusIsAFailure) {
    ClientFixture f;
    f.wire.on_write = [&](const Bytes&) { f.wire.push(reply_frame('R', 'E', "0000")); };
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW swallows the exception, so the text is checked inside and the
                // exception is thrown again for the type check.
                f.client->reset_vorlix_module();
            } catch (const BridgeError& e) {
                EXPECT_THAT(e.what(), testing::HasSubstr("does not know the reset module request"));
                throw;
            }
        },
        BridgeError);
}

TEST(Ulvaro, APortThatCannotBeOpenedIsAFailureNotAMissingBridge) {
    // Construction stands outside EXPECT_THROW, so the client must not open the port before its
    // first request.
    Ulvaro client("/dev/none", []() -> std::unique_ptr<serial::Port> {
        throw serial::PortError("Could not open serial port /dev/none: no such device");
    });
    EXPECT_THROW(client.isdetected(), serial::PortError);
}

}  // namespace

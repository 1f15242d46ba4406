// The network ports: address parsing, refused connections, and the RFC 2217 client against a
// minimal in-process server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/port.h"
#include "serial/tcp.h"
#include "serial/telnet_codec.h"

namespace {

using ::testing::HasSubstr;
using namespace serial::telnet;

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
    // The zeroed address asks for port 0, so the kernel picks a free port, and getsockname then
    // tells which one. Once listen has run, a client can connect even before the server thread
    // reaches accept.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    int port = 0;
};

// Receives until `want` bytes arrived or 2 s passed.
Bytes receive(int fd, std::size_t want) {
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        // Polling in steps of 100 ms lets the loop look at the deadline again; a plain recv on a
        // silent connection would block past it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        std::uint8_t buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE could end
// the whole test program.
void send_bytes(int fd, const Bytes& b) {
    ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

// Looks for one command anywhere in the stream, so the checks do not depend on what else the
// client sends around it.
bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(NetworkPort, AddressesAreParsedStrictly) {
    auto hp = serial::detail::parse_host_port("x", "example.net:2217");
    EXPECT_EQ(hp.host, "example.net");
    EXPECT_EQ(hp.port, 2217);
    // The brackets are stripped from an IPv6 host, and what follows the question mark is not taken
    // as part of the port number.
    hp = serial::detail::parse_host_port("x", "[::1]:4000?ign_set_control");
    EXPECT_EQ(hp.host, "::1");
    EXPECT_EQ(hp.port, 4000);
    // Covers a missing port, an empty port, an empty host, port 0, a port above 65535, a trailing
    // letter, and a bracketed host without a colon.
    for (const char* bad : {"host", "host:", ":80", "host:0", "host:70000", "host:8x", "[::1]80"}) {
        EXPECT_THROW(serial::detail::parse_host_port("x", bad), serial::PortError) << bad;
    }
}

TEST(NetworkPort, RefusedConnectionGivesAHint) {
    int port;
    {
        // The listener only supplies a port number that was free a moment ago. It is closed at the
        // end of this block, so connecting to that port is refused.
        Listener closed;
        port = closed.port;
    }
    for (std::string scheme : {"socket://", "rfc2217://"}) {
        try {
            serial::open_port(scheme + "127.0.0.1:" + std::to_string(port), 115200);
            ADD_FAILURE() << scheme << " connected";
        } catch (const serial::PortError& e) {
            EXPECT_THAT(e.what(), HasSubstr("connection refused"));
            EXPECT_THAT(e.what(), HasSubstr("Hint:"));
        }
    }
}

TEST(Rfc2217Port, NegotiatesControlsTheLineAndEscapesData) {
    Listener listener;
    std::promise<Bytes> from_client;
    std::thread server([&] {
        int c = ::accept(listener.fd, nullptr, nullptr);
        // The client offers COM-PORT-OPTION; accept it in two pieces, and ask for ECHO handling.
        receive(c, 15);
        // The option byte that completes this command comes only with the next send, so the client
        // has to keep the state of a half-read command between reads.
        send_bytes(c, {IAC, DO});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send_bytes(c, {OPT_COM_PORT, IAC, WILL, OPT_BINARY});
        // Settings, then SET-BAUDRATE 115200 to acknowledge.
        Bytes got = receive(c, 4 * 7 + 11);
        // The value is 0x0001C200: 65536 plus 0xC2 times 256 is 115200, the speed asked for.
        send_bytes(c, {IAC, SB, OPT_COM_PORT, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE});
        // Data from the module with an escaped 0xFF split across two sends.
        send_bytes(c, {0xC0, IAC});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        send_bytes(c, {IAC, 0xC0});
        Bytes rest = receive(c, 7 + 7 + 5);
        got.insert(got.end(), rest.begin(), rest.end());
        from_client.set_value(got);
        receive(c, 1);  // until the client closes
        ::close(c);
    });

    auto port = serial::open_port("rfc2217://127.0.0.1:" + std::to_string(listener.port), 115200);
    std::array<std::uint8_t, 8> buf{};
    Bytes data;
    // A read may return only part of the data, as the server sends it in two pieces, so the loop
    // collects until the three decoded bytes are there.
    while (data.size() < 3) {
        std::size_t n = port->read(buf, std::chrono::milliseconds(2000));
        ASSERT_GT(n, 0u);
        data.insert(data.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(data, (Bytes{0xC0, 0xFF, 0xC0}));
    EXPECT_TRUE(port->set_dtr(true));
    EXPECT_TRUE(port->set_rts(false));
    port->write(Bytes{0x01, 0xFF, 0x02});

    auto future = from_client.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Bytes sent = future.get();
    // Closing has to come before the join: the server thread's last receive waits for the client
    // to close and would otherwise run to its time limit.
    port->close();
    server.join();
    EXPECT_TRUE(
        contains(sent, {IAC, SB, OPT_COM_PORT, SET_BAUDRATE, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    EXPECT_TRUE(contains(sent, {IAC, SB, OPT_COM_PORT, SET_CONTROL, CONTROL_DTR_ON, IAC, SE}));
    EXPECT_TRUE(contains(sent, {IAC, SB, OPT_COM_PORT, SET_CONTROL, CONTROL_RTS_OFF, IAC, SE}));
    EXPECT_TRUE(contains(sent, {0x01, IAC, IAC, 0x02}));
}

}  // namespace

/*
 * Turns an address into a connected socket and moves bytes over it, reporting failures as
 * PortError with the url in the message. A caller parses the address, connects, then passes the
 * returned socket to the send, receive and drain functions; it owns that socket and must close it.
 * Nothing is kept between calls. Sending and receiving share one pattern: try the socket first,
 * and wait for readiness only when it would block, within a deadline fixed on entry.
 */
#include "serial/tcp.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "serial/port.h"

namespace serial::detail {
namespace {

// Covers a whole tcp_send_all() call, not each partial send.
constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};

std::string connect_failure(const std::string& url, int err) {
    if (net::refused(err)) {
        return fmt::format(
            "Could not connect to {}: connection refused. Hint: check that the server (for "
            "example ser2net) runs and listens on that port.",
            url);
    }
    if (net::timed_out(err)) {
        return fmt::format("Could not connect to {}: timed out. Hint: check host and network.",
                           url);
    }
    return fmt::format("Could not connect to {}: {}", url, net::error_text(err));
}

}  // namespace

// Splits the text at the colon before the port. `url` serves only the error messages; `rest` is
// the part that gets parsed.
HostPort parse_host_port(const std::string& url, const std::string& rest) {
    std::string text = rest.substr(0, rest.find('?'));
    HostPort hp;
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // Brackets keep the colons of an IPv6 address apart from the one before the port:
        // "[::1]:80" has its bracket at 4, giving host "::1" and port text "80" from index 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw PortError(fmt::format("Invalid port address {}: expected [address]:port", url));
        }
        hp.host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            throw PortError(fmt::format("Invalid port address {}: expected host:port", url));
        }
        hp.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    unsigned value = 0;
    // from_chars takes no leading blank or plus sign and stops at the first non-digit, so the
    // check that it reached the end rejects "80x". Port 0 and values above 65535 fail too, which
    // makes the cast below lossless.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (hp.host.empty() || port_text.empty() || ec != std::errc() ||
        end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
        throw PortError(fmt::format("Invalid port address {}: expected host:port", url));
    }
    hp.port = static_cast<std::uint16_t>(value);
    return hp;
}

// Tries the resolved endpoints in order and returns the first that connects. The timeout applies
// to each one separately: with 5000 ms and two silent endpoints, failure takes about 10 s.
net::Socket tcp_connect(const HostPort& where, const std::string& url,
                        std::chrono::milliseconds timeout) {
    std::string failure;
    std::vector<net::Endpoint> endpoints = net::resolve(where.host, where.port, failure);
    if (endpoints.empty()) {
        throw PortError(
            fmt::format("Could not connect to {}: unknown host {} ({})", url, where.host, failure));
    }
    // Each failed attempt overwrites this, so the final message describes the last endpoint tried.
    int last_error = net::refused_error();
    for (const net::Endpoint& endpoint : endpoints) {
        int error = 0;
        net::Socket fd = net::start_connect(endpoint, error);
        if (fd == net::NO_SOCKET) {
            last_error = error;
            continue;
        }
        // Readiness for writing only says that the attempt has ended; the pending error tells
        // whether it succeeded.
        int ready = net::wait_ready(fd, true, timeout);
        if (ready <= 0) {
            last_error = net::timed_out_error();
        } else if (int so_error = net::pending_error(fd); so_error != 0) {
            last_error = so_error;
        } else {
            // Small command packets must leave at once, not wait for Nagle's algorithm.
            net::set_no_delay(fd);
            return fd;
        }
        // Reached only by a failed attempt, whose socket must be released before the next endpoint
        // is tried.
        net::close_socket(fd);
    }
    throw PortError(connect_failure(url, last_error));
}

void tcp_send_all(net::Socket fd, std::span<const std::uint8_t> data, const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + SEND_TIMEOUT;
    std::size_t done = 0;
    while (done < data.size()) {
        int error = 0;
        long n = net::send_some(fd, data.data() + done, data.size() - done, error);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && net::interrupted(error)) {
            continue;
        }
        if (n < 0 && !net::would_block(error)) {
            throw PortError(fmt::format("Sending to {} failed: {}", url, net::error_text(error)));
        }
        // Only a send that moved nothing looks at the clock. The wait's result is not needed, as
        // the next send shows whether there is room or an error.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw PortError(fmt::format("Timed out sending to {} after {:.1f} s", url,
                                        SEND_TIMEOUT.count() / 1000.0));
        }
        net::wait_ready(fd, true, left);
    }
}

std::size_t tcp_receive(net::Socket fd, std::span<std::uint8_t> buffer,
                        std::chrono::milliseconds timeout, const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int error = 0;
        // Receiving comes before the deadline check, so a zero timeout still returns bytes that
        // have already arrived; tcp_drain() relies on this.
        long n = net::receive_some(fd, buffer.data(), buffer.size(), error);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            throw PortError(fmt::format("The connection to {} was closed by the other end", url));
        }
        if (!net::would_block(error) && !net::interrupted(error)) {
            throw PortError(
                fmt::format("Receiving from {} failed: {}", url, net::error_text(error)));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        if (net::wait_ready(fd, false, left) == 0) {
            return 0;
        }
    }
}

void tcp_drain(net::Socket fd, const std::string& url) {
    std::array<std::uint8_t, 4096> scratch{};
    // Repeats until a receive finds nothing, since more than one scratch buffer may be waiting. A
    // connection found closed here throws, as in any receive.
    while (tcp_receive(fd, scratch, std::chrono::milliseconds(0), url) > 0) {
    }
}

}  // namespace serial::detail

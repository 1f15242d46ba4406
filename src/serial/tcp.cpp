#include "serial/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "serial/port.h"

namespace serial::detail {
namespace {

constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};

std::string connect_failure(const std::string& url, int err) {
    if (err == ECONNREFUSED) {
        return fmt::format(
            "Could not connect to {}: connection refused. Hint: check that the server (for "
            "example ser2net) runs and listens on that port.",
            url);
    }
    if (err == ETIMEDOUT) {
        return fmt::format("Could not connect to {}: timed out. Hint: check host and network.",
                           url);
    }
    return fmt::format("Could not connect to {}: {}", url, std::strerror(err));
}

}  // namespace

HostPort parse_host_port(const std::string& url, const std::string& rest) {
    std::string text = rest.substr(0, rest.find('?'));
    HostPort hp;
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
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
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (hp.host.empty() || port_text.empty() || ec != std::errc() ||
        end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
        throw PortError(fmt::format("Invalid port address {}: expected host:port", url));
    }
    hp.port = static_cast<std::uint16_t>(value);
    return hp;
}

int tcp_connect(const HostPort& where, const std::string& url, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(where.port);
    int rc = ::getaddrinfo(where.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        throw PortError(fmt::format("Could not connect to {}: unknown host {} ({})", url,
                                    where.host, ::gai_strerror(rc)));
    }
    int last_error = ECONNREFUSED;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (ready <= 0) {
            last_error = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error) {
            last_error = so_error ? so_error : errno;
        } else {
            ::freeaddrinfo(found);
            // Small command packets must leave at once, not wait for Nagle's algorithm.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    throw PortError(connect_failure(url, last_error));
}

void tcp_send_all(int fd, std::span<const std::uint8_t> data, const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + SEND_TIMEOUT;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw PortError(fmt::format("Sending to {} failed: {}", url, std::strerror(errno)));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw PortError(fmt::format("Timed out sending to {} after {:.1f} s", url,
                                        SEND_TIMEOUT.count() / 1000.0));
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

std::size_t tcp_receive(int fd, std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout,
                        const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            throw PortError(fmt::format("The connection to {} was closed by the other end", url));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            throw PortError(fmt::format("Receiving from {} failed: {}", url, std::strerror(errno)));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            return 0;
        }
    }
}

void tcp_drain(int fd, const std::string& url) {
    std::array<std::uint8_t, 4096> scratch{};
    while (tcp_receive(fd, scratch, std::chrono::milliseconds(0), url) > 0) {
    }
}

}  // namespace serial::detail

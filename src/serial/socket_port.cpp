/*
 * Carries a port's traffic over one TCP connection through the tcp helpers, with fd_ holding
 * either a connected socket or NO_SOCKET, which each transfer checks for first.
 */
#include "serial/socket_port.h"

#include <fmt/format.h>

#include "serial/tcp.h"

namespace serial {

SocketPort::SocketPort(const std::string& url, std::uint32_t baud) : url_(url), baud_(baud) {
    // The scheme is cut off by its length without being compared, so callers must pass a url that
    // starts with it.
    auto where = detail::parse_host_port(url, url.substr(std::string("socket://").size()));
    fd_ = detail::tcp_connect(where, url, std::chrono::milliseconds(5000));
}

SocketPort::~SocketPort() {
    close();
}

void SocketPort::require_open() const {
    if (fd_ == detail::net::NO_SOCKET) {
        throw PortError(fmt::format("Port {} is closed", url_));
    }
}

void SocketPort::write(std::span<const std::uint8_t> data) {
    require_open();
    detail::tcp_send_all(fd_, data, url_);
}

std::size_t SocketPort::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    require_open();
    return detail::tcp_receive(fd_, buffer, timeout, url_);
}

void SocketPort::discard_input() {
    require_open();
    detail::tcp_drain(fd_, url_);
}

void SocketPort::close() {
    if (fd_ != detail::net::NO_SOCKET) {
        detail::net::close_socket(fd_);
        // Marks the port closed, so the destructor running after an explicit close() does not
        // close the descriptor twice.
        fd_ = detail::net::NO_SOCKET;
    }
}

}  // namespace serial

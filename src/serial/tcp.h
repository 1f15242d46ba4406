#pragma once
// TCP plumbing shared by the network ports: address parsing, connecting with a deadline,
// reading with a deadline.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "serial/net.h"

namespace serial::detail {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", "[v6addr]:port"; an optional "?options" tail is ignored. Throws PortError.
HostPort parse_host_port(const std::string& url, const std::string& rest);

// A connected, non-blocking socket; throws PortError ("connection refused" with a hint, ...).
net::Socket tcp_connect(const HostPort& where, const std::string& url,
                        std::chrono::milliseconds timeout);

// Sends everything (deadline 10 s) or throws PortError.
void tcp_send_all(net::Socket fd, std::span<const std::uint8_t> data, const std::string& url);
// Bytes received within `timeout`; 0 when none came. A closed connection is a PortError.
std::size_t tcp_receive(net::Socket fd, std::span<std::uint8_t> buffer,
                        std::chrono::milliseconds timeout, const std::string& url);
// Throws away what the socket has already received.
void tcp_drain(net::Socket fd, const std::string& url);

}  // namespace serial::detail

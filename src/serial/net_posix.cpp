/*
 * Carries out the socket calls of the network ports with getaddrinfo, poll and BSD sockets,
 * handing errno values out as plain ints. A connection goes through resolve, start_connect for one
 * endpoint, wait_ready for writing and pending_error for the outcome; send_some and receive_some
 * then move bytes until close_socket. The descriptor inside Socket is the only state between
 * calls.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/net.h"
#include "serial/net_socket.h"

namespace serial::detail::net {
namespace {

int fd_of(Socket socket) {
    return static_cast<int>(socket);
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, std::string& failure) {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 addresses alike; the result keeps the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        failure = ::gai_strerror(rc);
        return {};
    }
    std::vector<Endpoint> endpoints;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const auto* bytes = reinterpret_cast<const std::byte*>(ai->ai_addr);
        // The sockaddr bytes are copied, because freeaddrinfo below releases the list they sit in.
        endpoints.push_back(
            {ai->ai_family, ai->ai_socktype, ai->ai_protocol, {bytes, bytes + ai->ai_addrlen}});
    }
    ::freeaddrinfo(found);
    return endpoints;
}

Socket start_connect(const Endpoint& endpoint, int& error) {
    int fd = open_stream_socket(endpoint.family, endpoint.socktype, endpoint.protocol);
    if (fd < 0) {
        error = errno;
        return NO_SOCKET;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(endpoint.address.data()),
                  static_cast<socklen_t>(endpoint.address.size())) != 0 &&
        errno != EINPROGRESS) {
        // EINPROGRESS does not get here: it means the connection is under way. errno is saved
        // first, since close may overwrite it.
        error = errno;
        ::close(fd);
        return NO_SOCKET;
    }
    return static_cast<Socket>(fd);
}

int pending_error(Socket socket) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Reading SO_ERROR also clears it, so the caller has to keep the first answer.
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        return errno;
    }
    return so_error;
}

void set_no_delay(Socket socket) {
    int one = 1;
    ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int wait_ready(Socket socket, bool for_write, std::chrono::milliseconds timeout) {
    // poll reports POLLERR and POLLHUP unasked, so a failed connection attempt also counts as
    // ready.
    pollfd p{fd_of(socket), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // A negative timeout would make poll wait without limit.
    return ::poll(&p, 1, static_cast<int>(timeout.count()));
}

long send_some(Socket socket, const std::uint8_t* data, std::size_t size, int& error) {
    ssize_t n = ::send(fd_of(socket), data, size, send_flags());
    if (n < 0) {
        error = errno;
    }
    return static_cast<long>(n);
}

long receive_some(Socket socket, std::uint8_t* data, std::size_t size, int& error) {
    ssize_t n = ::recv(fd_of(socket), data, size, 0);
    if (n < 0) {
        error = errno;
    }
    return static_cast<long>(n);
}

void close_socket(Socket socket) {
    ::shutdown(fd_of(socket), SHUT_RDWR);
    ::close(fd_of(socket));
}

bool would_block(int error) {
    // POSIX allows the two codes to differ, so both are tested.
    return error == EAGAIN || error == EWOULDBLOCK;
}
bool interrupted(int error) {
    return error == EINTR;
}
bool refused(int error) {
    return error == ECONNREFUSED;
}
bool timed_out(int error) {
    return error == ETIMEDOUT;
}
std::string error_text(int error) {
    return std::strerror(error);
}
int timed_out_error() {
    return ETIMEDOUT;
}
int refused_error() {
    return ECONNREFUSED;
}

}  // namespace serial::detail::net

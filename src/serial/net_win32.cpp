/*
 * Implements the TCP layer on Winsock: resolving a name, starting a non-blocking connect, waiting
 * with select, moving bytes and closing. The two calls that can come first, resolve and
 * start_connect, bring Winsock up; the others need a socket and so follow one of them. Failures
 * are read from WSAGetLastError, not errno, and are handed on as plain numbers that the predicates
 * and error_text at the end understand.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "serial/net.h"
#include "serial/win32_error.h"

namespace serial::detail::net {
namespace {

SOCKET handle_of(Socket socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock must be started once per process before the first call; it stays up until exit.
void ensure_started() {
    // The initializer of a function-local static runs once, on the first call, and threads
    // arriving meanwhile wait for it to finish.
    static const int started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)started;
}

}  // namespace

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, std::string& failure) {
    ensure_started();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // On Windows getaddrinfo returns ordinary Winsock error codes, so the same error_text serves
    // here as for socket calls.
    if (rc != 0) {
        failure = error_text(rc);
        return {};
    }
    std::vector<Endpoint> endpoints;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        const auto* bytes = reinterpret_cast<const std::byte*>(ai->ai_addr);
        endpoints.push_back(
            {ai->ai_family, ai->ai_socktype, ai->ai_protocol, {bytes, bytes + ai->ai_addrlen}});
    }
    ::freeaddrinfo(found);
    return endpoints;
}

Socket start_connect(const Endpoint& endpoint, int& error) {
    ensure_started();
    // The no-inherit flag keeps child processes from holding the connection open after this
    // process closes its handle.
    SOCKET s = ::WSASocketW(endpoint.family, endpoint.socktype, endpoint.protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = ::WSAGetLastError();
        return NO_SOCKET;
    }
    u_long non_blocking = 1;
    // Winsock has no creation flag for non-blocking mode. It must be switched on before connect,
    // which would otherwise block until the connection is made or fails.
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        // Read before closesocket, which can replace the thread's last error.
        error = ::WSAGetLastError();
        ::closesocket(s);
        return NO_SOCKET;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(endpoint.address.data()),
                  static_cast<int>(endpoint.address.size())) != 0) {
        int err = ::WSAGetLastError();
        // WSAEWOULDBLOCK is the usual sign that the connect is under way; its outcome comes later
        // through wait_ready and pending_error.
        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
            error = err;
            ::closesocket(s);
            return NO_SOCKET;
        }
    }
    return static_cast<Socket>(s);
}

int pending_error(Socket socket) {
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(handle_of(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                     &len) != 0) {
        return ::WSAGetLastError();
    }
    return so_error;
}

void set_no_delay(Socket socket) {
    BOOL one = TRUE;
    ::setsockopt(handle_of(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
}

int wait_ready(Socket socket, bool for_write, std::chrono::milliseconds timeout) {
    // select rather than WSAPoll: WSAPoll on older Windows never reports a refused connection.
    // A failed connection shows in the exception set.
    fd_set ready;
    fd_set failed;
    // An fd_set holds garbage until it is zeroed, and select overwrites both sets, so they are
    // built afresh on each call.
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(handle_of(socket), &ready);
    FD_SET(handle_of(socket), &failed);
    const long long ms = std::max<long long>(timeout.count(), 0);
    // timeval splits the time into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. A
    // negative timeout was raised to 0 above and just polls.
    timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    // Winsock ignores the first argument. The result counts entries over all sets, so one socket
    // that is both ready and failed gives 2; callers should test for a positive value, not for 1.
    int rc =
        ::select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &limit);
    return rc == SOCKET_ERROR ? -1 : rc;
}

long send_some(Socket socket, const std::uint8_t* data, std::size_t size, int& error) {
    // Winsock takes an int length, so a larger buffer is cut to INT_MAX and the rest is left for
    // the caller's next call.
    int n = ::send(handle_of(socket), reinterpret_cast<const char*>(data),
                   static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        error = ::WSAGetLastError();
        return -1;
    }
    return n;
}

long receive_some(Socket socket, std::uint8_t* data, std::size_t size, int& error) {
    // For a non-empty buffer, 0 means the peer closed its side in an orderly way; it is not an
    // error and leaves the error argument untouched.
    int n = ::recv(handle_of(socket), reinterpret_cast<char*>(data),
                   static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        error = ::WSAGetLastError();
        return -1;
    }
    return n;
}

void close_socket(Socket socket) {
    ::shutdown(handle_of(socket), SD_BOTH);
    ::closesocket(handle_of(socket));
}

bool would_block(int error) {
    return error == WSAEWOULDBLOCK;
}
bool interrupted(int error) {
    return error == WSAEINTR;
}
bool refused(int error) {
    return error == WSAECONNREFUSED;
}
bool timed_out(int error) {
    return error == WSAETIMEDOUT;
}
std::string error_text(int error) {
    return win32_error_text(static_cast<std::uint32_t>(error));
}
int timed_out_error() {
    return WSAETIMEDOUT;
}
int refused_error() {
    return WSAECONNREFUSED;
}

}  // namespace serial::detail::net

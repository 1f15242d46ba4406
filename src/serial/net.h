#pragma once
// The few socket calls the network ports need, the same on every platform: BSD sockets on
// POSIX, Winsock on Windows. Each platform's build links one implementation; the TCP plumbing
// above it never asks which.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace serial::detail::net {

// A socket handle: a file descriptor on POSIX, a SOCKET on Windows.
using Socket = std::uintptr_t;
inline constexpr Socket NO_SOCKET = ~Socket{0};

// One address a host name resolved to, ready for start_connect.
struct Endpoint {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    std::vector<std::byte> address;  // the sockaddr
};

// The stream endpoints of host:port. On failure returns none and sets `failure` to the
// resolver's reason.
std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, std::string& failure);

// A non-blocking socket for `endpoint`, not inherited by child processes, connecting. Returns
// NO_SOCKET and sets `error` when it cannot even start; a connection still under way is no
// error (wait_ready for writing, then pending_error).
Socket start_connect(const Endpoint& endpoint, int& error);

// The error of a finished connection attempt (0 when it connected).
int pending_error(Socket socket);
// Small writes leave at once instead of waiting for more data (TCP_NODELAY).
void set_no_delay(Socket socket);

// Waits until the socket can be read (or written): > 0 when ready, 0 when the wait ran out,
// < 0 when the wait itself failed (a signal, for one).
int wait_ready(Socket socket, bool for_write, std::chrono::milliseconds timeout);

// One send or receive without blocking: bytes moved, 0 from receive when the other end closed,
// -1 with `error` set otherwise. Sending to a closed connection is an error, never a signal.
long send_some(Socket socket, const std::uint8_t* data, std::size_t size, int& error);
long receive_some(Socket socket, std::uint8_t* data, std::size_t size, int& error);

// Shuts the connection down and frees the socket.
void close_socket(Socket socket);

// What an error code means.
bool would_block(int error);  // nothing to do now: wait and try again
bool interrupted(int error);  // a signal came in between: try again at once
bool refused(int error);      // nobody listens on that port
bool timed_out(int error);    // the peer did not answer in time
std::string error_text(int error);
// The error a connection attempt that ran out of time reports.
int timed_out_error();
// The error reported when nothing at all could be tried.
int refused_error();

}  // namespace serial::detail::net

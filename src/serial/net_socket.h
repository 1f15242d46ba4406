#pragma once
// Opening a non-blocking stream socket that is closed on exec and sends without raising SIGPIPE:
// flags on Linux, fcntl and SO_NOSIGPIPE on macOS.
namespace serial::detail::net {

// The socket, or -1 with errno set.
int open_stream_socket(int family, int type, int protocol);
// The flags of send(): MSG_NOSIGNAL where the system has it.
int send_flags();

}  // namespace serial::detail::net

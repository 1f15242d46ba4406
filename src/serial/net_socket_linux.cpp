/*
 * Opens stream sockets non-blocking and close-on-exec in one call, and suppresses SIGPIPE per
 * send.
 */
#include <sys/socket.h>

#include "serial/net_socket.h"

namespace serial::detail::net {

int open_stream_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int send_flags() {
    return MSG_NOSIGNAL;
}

}  // namespace serial::detail::net

// macOS has neither SOCK_NONBLOCK, SOCK_CLOEXEC nor MSG_NOSIGNAL: the same through fcntl and the
// socket option SO_NOSIGPIPE.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "serial/net_socket.h"

namespace serial::detail::net {

int open_stream_socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        return fd;
    }
    int one = 1;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int send_flags() {
    return 0;
}

}  // namespace serial::detail::net

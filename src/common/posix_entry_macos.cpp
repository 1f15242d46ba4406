// macOS: no O_PATH and no readlink of a descriptor. The entry's status is taken with fstatat
// without following it, the link's text with readlinkat, and a second fstatat proves that the text
// came from the same link (same device, inode, owner and type): a link swapped in between is
// refused, never followed. Where the rule matters (a sticky folder anyone may write to) only a
// link's owner can replace it, so a swapped-in link that passes as the same one is the same
// owner's, and the rule's answer is unchanged. Written with POSIX calls only, so the rule is
// tested on Linux too.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_entry.h"

namespace updater::files::detail {

EntryLook::EntryLook(int folder, const std::string& name) : folder_(folder), name_(name) {
    if (::fstatat(folder, name.c_str(), &info_, AT_SYMLINK_NOFOLLOW) != 0) {
        error_ = errno;
    }
}

EntryLook::~EntryLook() = default;

ssize_t EntryLook::read_link(char* buffer, std::size_t size) const {
    const ssize_t n = ::readlinkat(folder_, name_.c_str(), buffer, size);
    if (n < 0) {
        return n;
    }
    struct stat again {};
    if (::fstatat(folder_, name_.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    if (again.st_dev != info_.st_dev || again.st_ino != info_.st_ino ||
        again.st_uid != info_.st_uid || again.st_mode != info_.st_mode) {
        errno = EAGAIN;
        return -1;
    }
    return n;
}

// No /proc: /dev/fd entries are devices there, not links.
bool links_name_objects(int) {
    return false;
}

int unix_stream_socket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }
    return fd;
}

}  // namespace updater::files::detail

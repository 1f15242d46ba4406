// Linux: the entry is held open with O_PATH, so its status and its link text come from one object.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_entry.h"

namespace updater::files::detail {

// statfs' type of the /proc file system, whose fd links name pipes and sockets.
constexpr long PROC_FILE_SYSTEM = 0x9fa0;

EntryLook::EntryLook(int folder, const std::string& name) : folder_(folder), name_(name) {
    fd_ = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || ::fstat(fd_, &info_) != 0) {
        error_ = errno;
    }
}

EntryLook::~EntryLook() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ssize_t EntryLook::read_link(char* buffer, std::size_t size) const {
    return ::readlinkat(fd_, "", buffer, size);
}

bool links_name_objects(int folder) {
    struct statfs info {};
    return ::fstatfs(folder, &info) == 0 && info.f_type == PROC_FILE_SYSTEM;
}

int unix_stream_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace updater::files::detail

#include "backup/backup_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/errors.h"

namespace updater::backup {
namespace {

Failure system_failure(const std::string& what, const std::string& path, int error) {
    return Failure(fmt::format("{} {}: {}", what, path, std::strerror(error)));
}

// Closes the descriptor it holds; a temporary file it still owns is removed as well, so no
// half-written file stays behind after a failure.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
        }
    }

    FileHandle(FileHandle&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), temporary_(std::move(other.temporary_)) {
        other.temporary_.clear();
    }

    int fd() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void own_temporary(std::string path) { temporary_ = std::move(path); }
    void keep_temporary() { temporary_.clear(); }

    // Closes now, reporting the error a deferred write may only show here.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_ = -1;
    std::string temporary_;
};

std::string folder_of(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

void write_all(int fd, std::span<const std::uint8_t> contents, const std::string& path) {
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("Cannot write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads until `limit` bytes or the end of the file.
std::vector<std::uint8_t> read_up_to(const std::string& path, std::size_t limit) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) {
        throw system_failure("Cannot open", path, errno);
    }
    std::vector<std::uint8_t> data;
    struct stat info {};
    if (::fstat(file.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        data.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit));
    }
    std::uint8_t buffer[65536];
    while (data.size() < limit) {
        std::size_t wanted = std::min(sizeof buffer, limit - data.size());
        ssize_t n = ::read(file.fd(), buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("Cannot read", path, errno);
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

// Where a backup to `path` goes when `path` is a symbolic link: the file its chain of links ends
// at, found without needing that file to exist (a dangling link names the file to create).
std::string link_destination(const std::string& path) {
    std::filesystem::path current = path;
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) {
            return current.string();
        }
        std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) {
            throw system_failure("Cannot read the link", current.string(), error.value());
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    throw system_failure("Cannot follow", path, ELOOP);
}

// Atomic replacement of a regular file (or creation of a missing one).
void replace_regular_file(const std::string& path, std::span<const std::uint8_t> contents) {
    const std::string folder = folder_of(path);
    std::string temporary = folder + "/.updater-backup-XXXXXX";
    // mkstemp creates the file with mode 0600.
    FileHandle file(::mkstemp(temporary.data()));
    if (file.fd() < 0) {
        throw system_failure("Cannot create", path, errno);
    }
    file.own_temporary(temporary);

    write_all(file.fd(), contents, path);
    if (::fsync(file.fd()) != 0) {
        throw system_failure("Cannot write", path, errno);
    }
    if (file.close() != 0) {
        throw system_failure("Cannot write", path, errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw system_failure("Cannot create", path, errno);
    }
    file.keep_temporary();

    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() >= 0) {
        ::fsync(dir.fd());
    }
}

// One of our own standard streams, reached by name (/dev/stdout, /proc/self/fd/1): the backup
// goes into the stream the caller set up, whatever it is, never into a replacement file.
FileHandle own_stream(const struct stat& info) {
    for (int own : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(own, &stream) == 0 && stream.st_dev == info.st_dev &&
            stream.st_ino == info.st_ino) {
            return FileHandle(::fcntl(own, F_DUPFD_CLOEXEC, 0));
        }
    }
    return FileHandle();
}

// A socket cannot be opened by name: connect to it as a listening Unix socket.
FileHandle connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return FileHandle();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() >= 0 &&
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return FileHandle();
    }
    return FileHandle(socket.release());
}

void write_into(FileHandle file, const std::string& path, std::span<const std::uint8_t> contents) {
    if (file.fd() < 0) {
        throw system_failure("Cannot open", path, errno);
    }
    write_all(file.fd(), contents, path);
    if (file.close() != 0) {
        throw system_failure("Cannot write", path, errno);
    }
}

}  // namespace

void write_file_replacing(const std::string& path, std::span<const std::uint8_t> contents) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (FileHandle stream = own_stream(info); stream.fd() >= 0) {
            write_into(std::move(stream), path, contents);
            return;
        }
        // Character devices, FIFOs and sockets are written into as they are: replacing them
        // would turn /dev/null or a pipe into a plain file.
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            write_into(FileHandle(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)), path,
                       contents);
            return;
        }
        if (S_ISSOCK(info.st_mode)) {
            write_into(connect_socket(path), path, contents);
            return;
        }
        if (S_ISBLK(info.st_mode)) {
            throw Failure(
                fmt::format("Cannot write {}: it is a block device (a disk), not a file", path));
        }
    }
    // A link stays a link: the file it points to is replaced.
    replace_regular_file(link_destination(path), contents);
}

std::vector<std::uint8_t> read_file_prefix(const std::string& path, std::size_t limit) {
    return read_up_to(path, limit);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    return read_up_to(path, SIZE_MAX);
}

}  // namespace updater::backup

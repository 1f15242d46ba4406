#include "backup/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

    int fd() const { return fd_; }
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

}  // namespace

void write_file_replacing(const std::string& path, std::span<const std::uint8_t> contents) {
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

std::vector<std::uint8_t> read_file_prefix(const std::string& path, std::size_t limit) {
    return read_up_to(path, limit);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    return read_up_to(path, SIZE_MAX);
}

}  // namespace updater::backup

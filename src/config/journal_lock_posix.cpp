#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/errors.h"
#include "config/journal_lock.h"

namespace updater {

JournalLock::JournalLock(const std::filesystem::path& file, std::chrono::milliseconds patience,
                         const std::function<void()>& on_wait) {
    handle_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle_ < 0) {
        throw Failure(fmt::format("Cannot lock the journal of configuration blocks at {}: {}",
                                  file.string(), std::strerror(errno)));
    }
    const int fd = static_cast<int>(handle_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool waiting = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            throw Failure(fmt::format("Cannot lock the journal of configuration blocks at {}: {}",
                                      file.string(), std::strerror(error)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw JournalLockBusy(
                fmt::format("Cannot lock the journal of configuration blocks at {}: another "
                            "updater run holds it",
                            file.string()));
        }
        if (!waiting && on_wait) {
            on_wait();
        }
        waiting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

JournalLock::~JournalLock() {
    // Closing the file releases the lock.
    ::close(static_cast<int>(handle_));
}

void JournalLock::describe_holder(std::string_view command) {
    const std::string line = fmt::format("{} {}", ::getpid(), command);
    const int fd = static_cast<int>(handle_);
    if (::ftruncate(fd, 0) == 0) {
        const std::string text = std::string(line) + "\n";
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
    }
}

std::string JournalLock::holder_of(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {};
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) {
        return {};
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    return text.substr(0, text.find('\n'));
}

}  // namespace updater

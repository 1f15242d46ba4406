/*
 * Holds an exclusive flock for as long as the object lives. The constructor opens the lock file,
 * tries the lock without blocking and sleeps between tries until it succeeds or the deadline
 * passes; the destructor gives the lock up with the descriptor.
 */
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

JournalLock::JournalLock(const std::filesystem::path& file, std::chrono::milliseconds patience) {
    handle_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle_ < 0) {
        throw Failure(fmt::format("Cannot lock the journal of configuration blocks at {}: {}",
                                  file.string(), std::strerror(errno)));
    }
    const int fd = static_cast<int>(handle_);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, because the calls below may overwrite errno before the message is built.
        const int error = errno;
        // The destructor does not run when a constructor throws, so this path closes the
        // descriptor itself.
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw Failure(fmt::format(
                "Cannot lock the journal of configuration blocks at {}: {}", file.string(),
                error == EWOULDBLOCK ? "another updater run holds it" : std::strerror(error)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

JournalLock::~JournalLock() {
    // Closing the file releases the lock.
    ::close(static_cast<int>(handle_));
}

}  // namespace updater

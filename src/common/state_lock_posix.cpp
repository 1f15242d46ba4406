/*
 * Takes an exclusive flock on the file by trying without blocking until a deadline, and holds it
 * for as long as the object keeps the descriptor open.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/state_lock.h"

namespace updater {

StateLock::StateLock(const std::filesystem::path& file, const std::string& what,
                     std::chrono::milliseconds patience) {
    handle_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle_ < 0) {
        throw files::StateFileError(
            fmt::format("Cannot lock {} at {}: {}", what, file.string(), std::strerror(errno)));
    }
    const int fd = static_cast<int>(handle_);
    // Looked at only after a failed try, so a patience of zero still makes one attempt.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // Only a held lock or an interrupted call is tried again. The descriptor is closed here
        // because the destructor does not run when the constructor throws.
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw files::StateFileError(fmt::format(
                "Cannot lock {} at {}: {}", what, file.string(),
                error == EWOULDBLOCK ? "another updater run holds it" : std::strerror(error)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

StateLock::~StateLock() {
    // Closing the file releases the lock.
    ::close(static_cast<int>(handle_));
}

}  // namespace updater

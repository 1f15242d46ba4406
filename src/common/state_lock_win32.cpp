/*
 * Locks one byte of the file through LockFileEx, trying about every 10 ms until the patience runs
 * out, and keeps the handle open for the object's lifetime, since closing it gives up the lock.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/state_lock.h"
#include "common/win32_security.h"

namespace updater {

StateLock::StateLock(const std::filesystem::path& file, const std::string& what,
                     std::chrono::milliseconds patience) {
    // Shared for reading and writing: the lock, not the open, keeps runs apart. A new lock file
    // is its user's alone, as every state file is.
    win32::PrivateSecurity security(false);
    // When the private security could not be built, nothing is opened, so no file is created
    // without it.
    HANDLE handle =
        security.error() != 0
            ? INVALID_HANDLE_VALUE
            : ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Without a CreateFileW call the last error would be unrelated, so the security's own
        // error comes first.
        const DWORD error = security.error() != 0 ? security.error() : ::GetLastError();
        throw files::StateFileError(
            fmt::format("Cannot lock {} at {}: error {}", what, file.string(), error));
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // Zeroed, it starts the range at offset 0; the byte locked there need not exist, so an
        // empty file works.
        OVERLAPPED start{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &start)) {
            break;
        }
        const DWORD error = ::GetLastError();
        // An error other than a held lock ends the wait at once. The handle is closed here because
        // a throwing constructor never reaches the destructor.
        if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(handle);
            throw files::StateFileError(
                error == ERROR_LOCK_VIOLATION
                    ? fmt::format("Cannot lock {} at {}: another updater run holds it", what,
                                  file.string())
                    : fmt::format("Cannot lock {} at {}: error {}", what, file.string(), error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

StateLock::~StateLock() {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace updater

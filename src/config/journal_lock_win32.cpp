#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/win32_security.h"
#include "config/journal_lock.h"

namespace updater {
namespace {

std::string error_text(DWORD code) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // When no message is found the length is 0 and the pointer stays null, which gives an empty
    // string and then the numeric fallback.
    std::string result(text != nullptr ? text : "", length);
    if (text != nullptr) {
        ::LocalFree(text);
    }
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.')) {
        result.pop_back();
    }
    return result.empty() ? fmt::format("error {}", code) : result;
}

}  // namespace

JournalLock::JournalLock(const std::filesystem::path& file, std::chrono::milliseconds patience,
                         const std::function<void()>& on_wait) {
    // The lock file is shared for reading and writing: the lock, not the open, keeps runs apart.
    // A new one is its user's alone, as every file of the journal is.
    win32::PrivateSecurity security(false);
    HANDLE handle =
        security.error() != 0
            ? INVALID_HANDLE_VALUE
            : ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (security.error() != 0) {
        ::SetLastError(security.error());
    }
    if (handle == INVALID_HANDLE_VALUE) {
        throw Failure(fmt::format("Cannot lock the journal of configuration blocks at {}: {}",
                                  file.string(), error_text(::GetLastError())));
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool waiting = false;
    for (;;) {
        OVERLAPPED start{};
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &start)) {
            break;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION) {
            ::CloseHandle(handle);
            throw Failure(fmt::format("Cannot lock the journal of configuration blocks at {}: {}",
                                      file.string(), error_text(error)));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(handle);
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
    handle_ = reinterpret_cast<std::intptr_t>(handle);
}

JournalLock::~JournalLock() {
    // Closing the file releases the lock.
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Windows locks are mandatory: the locked first byte cannot be read by another process, so the
// holder's line starts after it.
constexpr LONG HOLDER_OFFSET = 1;

void JournalLock::describe_holder(std::string_view command) {
    const std::string line = fmt::format("{} {}", ::GetCurrentProcessId(), command);
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    const std::string text = " " + std::string(line) + "\n";
    DWORD written = 0;
    if (::SetFilePointer(handle, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        ::SetEndOfFile(handle);
    }
}

std::string JournalLock::holder_of(const std::filesystem::path& file) {
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    char buffer[256];
    DWORD n = 0;
    const bool read =
        ::SetFilePointer(handle, HOLDER_OFFSET, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        ::ReadFile(handle, buffer, sizeof buffer, &n, nullptr);
    ::CloseHandle(handle);
    if (!read || n == 0) {
        return {};
    }
    std::string text(buffer, n);
    return text.substr(0, text.find('\n'));
}

}  // namespace updater

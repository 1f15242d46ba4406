// Input and backup files on Windows. Paths arrive as UTF-8 and are opened through CreateFileW
// with their wide form; every read and write is binary (the C runtime's text mode would turn
// 0x0A into 0x0D 0x0A on the way out and stop at 0x1A on the way in).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/win32_security.h"

namespace updater::files {
namespace {

class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool close() {
        if (!valid()) {
            return true;
        }
        return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
    }

  private:
    HANDLE handle_;
};

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                              bytes, nullptr, nullptr);
    }
    return text;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int count =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(count, 0)), L'\0');
    if (count > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              count);
    }
    return wide;
}

std::string error_text(DWORD code) {
    wchar_t* wide = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text = length > 0 && wide != nullptr ? narrow(std::wstring(wide, length)) : "";
    if (wide != nullptr) {
        ::LocalFree(wide);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? fmt::format("error {}", code) : text;
}

Failure system_failure(const char* what, const std::string& path, DWORD error) {
    return Failure(fmt::format("Cannot {} {}: {}", what, path, error_text(error)));
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A failed system call: what it was doing and the system's error code.
struct SystemError {
    const char* what;
    DWORD code;
};

void write_all_or_throw(HANDLE file, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1U << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes + done, chunk, &written, nullptr)) {
            throw SystemError{"write", ::GetLastError()};
        }
        done += written;
    }
}

// The same, failing with a message that names the file.
void write_all(HANDLE file, const void* data, std::size_t size, const std::string& path) {
    try {
        write_all_or_throw(file, data, size);
    } catch (const SystemError& e) {
        throw system_failure(e.what, path, e.code);
    }
}

// Writes `size` bytes into a new file under a free temporary name in `folder` and flushes it.
// The file is its owner's alone from the moment it exists (a backup or a journal copy holds
// credentials), and a move keeps these rights. Returns that name; the caller moves it into place
// or deletes it. Throws SystemError.
std::wstring write_temporary(const std::wstring& folder, const void* data, std::size_t size) {
    win32::PrivateSecurity security(false);
    if (security.error() != 0) {
        throw SystemError{"create", security.error()};
    }
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring temporary =
            folder + widen(fmt::format(".updater-backup-{:08x}", random()));
        Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
                continue;
            }
            throw SystemError{"create", error};
        }
        try {
            write_all_or_throw(file.get(), data, size);
            if (!::FlushFileBuffers(file.get()) || !file.close()) {
                throw SystemError{"write", ::GetLastError()};
            }
        } catch (const SystemError&) {
            file.close();
            ::DeleteFileW(temporary.c_str());
            throw;
        }
        return temporary;
    }
    throw SystemError{"create", ERROR_FILE_EXISTS};
}

// The folder part of a wide path with its trailing separator, or empty for the current folder.
std::wstring folder_of(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

bool names_a_folder(const std::wstring& path) {
    if (path.empty()) {
        return true;
    }
    const std::size_t cut = path.find_last_of(L"\\/:");
    const std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
    return name.empty() || name == L"." || name == L"..";
}

}  // namespace

std::vector<std::uint8_t> read_input(const std::string& path, std::size_t limit) {
    // Backup semantics let a folder be opened, so that it is named as one below.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
        throw system_failure("open", path, ::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool is_disk = ::GetFileType(file.get()) == FILE_TYPE_DISK;
    if (is_disk && ::GetFileInformationByHandle(file.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw FolderError(fmt::format("Cannot read {}: it is a folder, not a file", path));
    }
    std::vector<std::uint8_t> data;
    if (is_disk) {
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)));
    }
    std::vector<std::uint8_t> buffer(65536);
    while (data.size() < limit) {
        const DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), limit - data.size()));
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer.data(), wanted, &n, nullptr)) {
            const DWORD error = ::GetLastError();
            // A pipe whose writer has gone reads as its end.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
                break;
            }
            throw system_failure("read", path, error);
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    }
    return data;
}

void replace_file(const std::string& path, std::span<const std::uint8_t> contents) {
    const std::wstring wide = widen(path);
    if (names_a_folder(wide)) {
        throw FolderError(fmt::format("Cannot write {}: it is a folder, not a file", path));
    }
    // The entry itself, a link or junction included (not what it points to): what is checked
    // below is what is used.
    Handle entry(::CreateFileW(wide.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (entry.valid()) {
        const DWORD type = ::GetFileType(entry.get());
        if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
            // NUL, CON or a named pipe: written into as it is, never replaced.
            entry.close();
            Handle stream(::CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
            if (!stream.valid()) {
                throw system_failure("open", path, ::GetLastError());
            }
            write_all(stream.get(), contents.data(), contents.size(), path);
            return;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(entry.get(), &info)) {
            throw system_failure("open", path, ::GetLastError());
        }
        entry.close();
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            throw FolderError(fmt::format("Cannot write {}: it is a folder, not a file", path));
        }
        // Windows has no rule like the protected-symlinks one that decides on POSIX which links
        // may be followed, and a reparse point may be a symbolic link, a junction or a mount
        // point: none is followed or replaced here.
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            throw Failure(fmt::format(
                "Cannot write {}: it is a symbolic link or junction, and such a link is not "
                "followed; name the file it points to. Nothing was written",
                path));
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            throw Failure(fmt::format(
                "Cannot write {}: the file is read-only (its owner may not write it); make it "
                "writable or choose another file. Nothing was written",
                path));
        }
    } else {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            throw system_failure(error == ERROR_PATH_NOT_FOUND ? "create" : "open", path, error);
        }
    }
    // The new file is the user's alone, whatever the folder gives its files.
    std::wstring temporary;
    try {
        temporary = write_temporary(folder_of(wide), contents.data(), contents.size());
    } catch (const SystemError& error) {
        throw system_failure(error.what, path, error.code);
    }
    if (!::MoveFileExW(temporary.c_str(), wide.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        throw system_failure("create", path, error);
    }
}

namespace {

[[noreturn]] void state_failure(DWORD error) {
    throw StateFileError(error_text(error));
}

std::wstring state_temporary(const std::filesystem::path& path, std::string_view contents) {
    try {
        return write_temporary(path.parent_path().wstring() + L"\\", contents.data(),
                               contents.size());
    } catch (const SystemError& error) {
        state_failure(error.code);
    }
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        state_failure(::GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        state_failure(ERROR_DIRECTORY);
    }
    // Under %LOCALAPPDATA% the folder is the user's already; XDG_STATE_HOME may put it anywhere.
    // (SetFileSecurityW, not SetNamedSecurityInfoW: wine ignores the latter on folders.)
    win32::PrivateSecurity security(true);
    if (security.error() != 0) {
        state_failure(security.error());
    }
    if (!::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, security.descriptor())) {
        state_failure(::GetLastError());
    }
}

void create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        if (part == at.root_path() || part == at.root_name() || part == at.root_directory() ||
            part.empty()) {
            continue;
        }
        // Made with the user-only security of the journal's files from the start.
        win32::PrivateSecurity security(true);
        if (security.error() != 0) {
            state_failure(security.error());
        }
        if (::CreateDirectoryW(at.c_str(), security.attributes())) {
            continue;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            throw StateFileError(
                fmt::format("cannot create {}: {}", at.string(), error_text(error)));
        }
        const DWORD attributes = ::GetFileAttributesW(at.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            throw StateFileError(fmt::format("{} is not a folder", at.string()));
        }
    }
}

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        state_failure(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw StateFileError("it is a folder, not a file");
    }
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        state_failure(error);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            state_failure(error);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, n);
    }
    ::CloseHandle(file);
    return text;
}

bool create_new_file(const std::filesystem::path& path, std::string_view contents) {
    const std::wstring temporary = state_temporary(path, contents);
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken: two runs saving
    // under one name at the same moment each learn whether the name was theirs.
    if (::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return false;
    }
    state_failure(error);
}

void replace_state_file(const std::filesystem::path& path, std::string_view contents) {
    const std::wstring temporary = state_temporary(path, contents);
    if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        state_failure(error);
    }
}

void check_appendable(const std::string& path) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw system_failure("open", path, ::GetLastError());
    }
    ::CloseHandle(file);
}

void append_line(const std::string& path, std::string_view line) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, also
    // when another process appends at the same time.
    HANDLE file = ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw system_failure("open", path, ::GetLastError());
    }
    std::string whole(line);
    whole += '\n';
    try {
        write_all(file, whole.data(), whole.size(), path);
    } catch (...) {
        ::CloseHandle(file);
        throw;
    }
    ::CloseHandle(file);
}

}  // namespace updater::files

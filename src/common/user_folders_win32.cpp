/*
 * Looks for the state folder in three places in turn, XDG_STATE_HOME, the system's known folder
 * and LOCALAPPDATA, and splits a time into UTC fields. Both environment lookups go through one
 * UTF-16 helper.
 */
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "common/user_folders.h"

namespace updater {
namespace {

// An environment variable as the system holds it (UTF-16), so non-ASCII folder names survive.
std::optional<std::wstring> environment(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    // The first call's size counts the terminating null and this length does not, so a length of
    // size or more means the variable grew between the two calls.
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    return value;
}

}  // namespace

std::optional<std::filesystem::path> user_state_folder() {
    if (auto xdg = environment(L"XDG_STATE_HOME")) {
        std::filesystem::path path(*xdg);
        // A relative or empty value falls through to the system's folder.
        if (path.is_absolute()) {
            return path;
        }
    }
    PWSTR folder = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) == S_OK) {
        std::filesystem::path path(folder);
        ::CoTaskMemFree(folder);
        return path;
    }
    ::CoTaskMemFree(folder);
    if (auto local = environment(L"LOCALAPPDATA"); local && !local->empty()) {
        return std::filesystem::path(*local);
    }
    return std::nullopt;
}

std::tm utc_calendar_time(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_s(&utc, &seconds);
    return utc;
}

}  // namespace updater

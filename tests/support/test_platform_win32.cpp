/*
 * Implements the test helpers with the Windows API, turning UTF-8 names into UTF-16 and results
 * back. Rights are access lists here: let_everyone_read builds one from text and sets it on a file
 * or folder, and owner_only walks a list entry by entry, comparing each account in text form with
 * the current user's. OpenNewFiles relies on the entries a folder passes on, so it must be made
 * before the files it is to open up.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "support/test_platform.h"

namespace testing_support {
namespace {

// The first call only asks for the length, the second converts. Both pass the text's own size, so
// no closing null is counted, and an empty text gives an empty result.
std::wstring widen(const std::string& text) {
    const int count =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          count);
    return wide;
}

std::string narrow(const std::wstring& wide) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                            nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                          bytes, nullptr, nullptr);
    return text;
}

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The system allocates the text, so it has to go back through LocalFree, which `owned` does after
// narrow has copied it. An account that cannot be converted shows as "?".
std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) {
        return "?";
    }
    LocalMemory owned(text);
    return narrow(text);
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    // This call has no buffer and is expected to fail; it is made for the size it reports. A size
    // of 0 means that not even this worked, and the result is then empty.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    // The SID lies inside `buffer`, so it is turned into text before the buffer goes away.
    return ok ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : std::string();
}

}  // namespace

std::optional<std::string> get_environment(const std::string& name) {
    const std::wstring wide = widen(name);
    const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    // The size above counts the closing null, while this call returns the length without it, so
    // resize cuts the null off: for "abc" the size is 4 and the length 3.
    value.resize(::GetEnvironmentVariableW(wide.c_str(), value.data(), size));
    return narrow(value);
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime's copy (std::getenv) and the system's (GetEnvironmentVariableW) both change;
    // an empty value removes the variable, as Windows has no empty ones.
    ::_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

::testing::AssertionResult owner_only(const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error =
        ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        return ::testing::AssertionFailure() << path << ": GetNamedSecurityInfoW error " << error;
    }
    // `dacl` points into this block, so the block must live until the loop below is done.
    LocalMemory owned(descriptor);
    wchar_t* sddl = nullptr;
    std::string shown = "?";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
        shown = narrow(sddl);
        ::LocalFree(sddl);
    }
    // A null list differs from an empty one, which lets nobody in and fails at the `user_allowed`
    // check below.
    if (dacl == nullptr) {
        return ::testing::AssertionFailure() << path << " has no access list: anyone may open it";
    }
    const std::string user = current_user_sid();
    bool user_allowed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            return ::testing::AssertionFailure() << path << ": unreadable entry " << i;
        }
        const auto* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;  // a denial takes nothing away from the owner-only rule
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID begins in the SidStart field and runs on past it, so the field's address is the
        // SID.
        const std::string who = sid_text(&allowed->SidStart);
        // S-1-5-18 is SYSTEM and S-1-5-32-544 the Administrators. The user's entry must hold all
        // the bits of both masks; read access alone is not enough.
        if (who == user) {
            user_allowed = (allowed->Mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) ==
                           (FILE_GENERIC_READ | FILE_GENERIC_WRITE);
        } else if (who != "S-1-5-18" && who != "S-1-5-32-544") {
            return ::testing::AssertionFailure() << path << " lets " << who << " in: " << shown;
        }
    }
    if (!user_allowed) {
        return ::testing::AssertionFailure()
               << path << " does not let its user " << user << " read and write: " << shown;
    }
    return ::testing::AssertionSuccess() << path << ": " << shown;
}

namespace {

// Gives the user full access and Everyone read access; `inherit` passes both on to new entries.
void let_everyone_read(const std::filesystem::path& path, bool inherit) {
    const std::wstring flags = inherit ? L"OICI" : L"";
    // For a file this gives D:(A;;FA;;;user)(A;;FR;;;WD), where FA is full access, FR read access
    // and WD Everyone. OICI passes an entry on to new files and new folders.
    const std::wstring sddl =
        L"D:(A;" + flags + L";FA;;;" + widen(current_user_sid()) + L")(A;" + flags + L";FR;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    LocalMemory owned(descriptor);
    // SetFileSecurityW: wine ignores SetNamedSecurityInfoW on files and folders.
    ASSERT_TRUE(::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor))
        << path << ": error " << ::GetLastError();
}

}  // namespace

void share_folder(const std::filesystem::path& folder) {
    let_everyone_read(folder, true);
}

void share_file(const std::filesystem::path& file) {
    let_everyone_read(file, false);
}

// `saved_` stays 0, as there is no process-wide setting to keep: the rights come from the folder.
OpenNewFiles::OpenNewFiles(const std::filesystem::path& folder) {
    share_folder(folder);
}

OpenNewFiles::~OpenNewFiles() = default;

namespace {

std::string system_text(DWORD code) {
    wchar_t* wide = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer in `wide`, hence the
    // cast. A code without a message gives length 0 and an empty text.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text = length > 0 ? narrow(std::wstring(wide, length)) : "";
    ::LocalFree(wide);
    // As the program shows it: without the line end and the closing full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::string missing_file_reason() {
    return system_text(ERROR_FILE_NOT_FOUND);
}

std::string missing_folder_reason() {
    return system_text(ERROR_PATH_NOT_FOUND);
}

}  // namespace testing_support

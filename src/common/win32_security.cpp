/*
 * Builds a security descriptor from text: the process token gives the user's SID, the SID goes
 * into an SDDL string, and Windows turns that string into the descriptor the attributes point to.
 * A failure at any stage leaves its code in error_ and the descriptor null, so error() has to be
 * checked before the rest is used.
 */
#include "common/win32_security.h"

// After windows.h, which it needs.
#include <sddl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace updater::win32 {
namespace {

// The string form ("S-1-5-21-...") of the user this process runs as; empty, with the error in
// `error`, when the system does not say.
std::wstring current_user_sid(DWORD& error) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = ::GetLastError();
        return {};
    }
    // The first call only asks how many bytes the user record needs; it is expected to fail and
    // fills size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    // Taken before CloseHandle, which could overwrite the last error.
    error = ok ? 0 : ::GetLastError();
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    if (!ok ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        error = error != 0 ? error : ::GetLastError();
        return {};
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace

PrivateSecurity::PrivateSecurity(bool folder) {
    const std::wstring user = current_user_sid(error_);
    if (user.empty()) {
        return;
    }
    // OI and CI pass an entry on to files and folders made inside; P keeps the parent's entries
    // out.
    const std::wstring inherit = folder ? L"OICI" : L"";
    const std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit +
                              L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
        error_ = ::GetLastError();
        descriptor_ = nullptr;
        return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
}

PrivateSecurity::~PrivateSecurity() {
    if (descriptor_ != nullptr) {
        ::LocalFree(descriptor_);
    }
}

}  // namespace updater::win32

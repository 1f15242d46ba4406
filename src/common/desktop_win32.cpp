// Random bytes from BCrypt's system generator; the browser through the shell's association for
// the file's type.
#include <windows.h>
// windows.h first: bcrypt.h and shellapi.h need its types.
#include <bcrypt.h>
#include <shellapi.h>

#include "common/desktop.h"
#include "common/errors.h"

namespace updater {

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw Failure("The system's random source failed");
    }
    return bytes;
}

bool open_in_browser(const std::filesystem::path& file) {
    const std::wstring path = file.wstring();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecute's results above 32 mean success.
    return result > 32;
}

}  // namespace updater

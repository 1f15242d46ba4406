/*
 * Looks up the system's message for an error code, converts it to UTF-8 and appends the number,
 * which stands alone when no text is found.
 */
#include "serial/win32_error.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>

namespace serial::detail {

std::string win32_error_text(std::uint32_t code) {
    wchar_t* wide = nullptr;
    // With ALLOCATE_BUFFER the system stores a buffer pointer through this argument, hence the
    // cast, and LocalFree must release it. IGNORE_INSERTS is needed because no values for
    // placeholders are passed.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (length > 0 && wide != nullptr) {
        // The first call only measures. As the length is explicit, the size includes no
        // terminator.
        int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
        text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
        if (bytes > 0) {
            ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), bytes,
                                  nullptr, nullptr);
        }
    }
    if (wide != nullptr) {
        ::LocalFree(wide);
    }
    // The full stop goes too, so that the code in brackets follows the last word.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) {
        return fmt::format("error {}", code);
    }
    return fmt::format("{} (error {})", text, code);
}

}  // namespace serial::detail

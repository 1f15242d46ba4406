#pragma once
// Windows error codes as text for messages.
#include <cstdint>
#include <string>

namespace serial::detail {

// The system's message for a Win32 or Winsock error code, in UTF-8 and without the trailing
// line break, followed by the code ("The system cannot find the file specified (error 2)").
std::string win32_error_text(std::uint32_t code);

}  // namespace serial::detail

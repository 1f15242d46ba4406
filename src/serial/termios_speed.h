#pragma once
// The speeds this system's termios names. The rest go through the platform's own path for other
// speeds (linux_speed.h, macos_speed.h).
#include <termios.h>

#include <cstdint>
#include <optional>

namespace serial::detail {

// The termios code of `baud`, or nothing when termios has no name for it.
std::optional<speed_t> standard_speed(std::uint32_t baud);

}  // namespace serial::detail

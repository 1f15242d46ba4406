#pragma once
// The local serial device of this platform: a termios tty on Linux, a COM port on Windows.
// Each platform's build links exactly one definition.
#include <memory>
#include <string>

#include "serial/port.h"

namespace serial::detail {

std::unique_ptr<Port> open_local_port(const std::string& name, std::uint32_t baud);

}  // namespace serial::detail

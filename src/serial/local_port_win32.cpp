/*
 * Opens the local port as a Win32Port, handed to the caller as owner.
 */
#include "serial/local_port.h"
#include "serial/win32_port.h"

namespace serial::detail {

std::unique_ptr<Port> open_local_port(const std::string& name, std::uint32_t baud) {
    return std::make_unique<Win32Port>(name, baud);
}

}  // namespace serial::detail

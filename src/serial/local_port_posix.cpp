/*
 * Opens the local port as a PosixPort, handed to the caller as owner.
 */
#include "serial/local_port.h"
#include "serial/posix_port.h"

namespace serial::detail {

std::unique_ptr<Port> open_local_port(const std::string& name, std::uint32_t baud) {
    return std::make_unique<PosixPort>(name, baud);
}

}  // namespace serial::detail

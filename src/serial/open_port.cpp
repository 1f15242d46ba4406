/*
 * Picks the kind of port from the prefix of its name; what has no scheme is taken as a local
 * device.
 */
#include <fmt/format.h>

#include "serial/local_port.h"
#include "serial/port.h"
#include "serial/rfc2217_port.h"
#include "serial/socket_port.h"

namespace serial {

std::unique_ptr<Port> open_port(const std::string& name, std::uint32_t baud) {
    if (name.starts_with("rfc2217://")) {
        return std::make_unique<Rfc2217Port>(name, baud);
    }
    if (name.starts_with("socket://")) {
        return std::make_unique<SocketPort>(name, baud);
    }
    // Checked after the known schemes, so a mistyped one is reported here instead of being opened
    // as a device path.
    if (name.find("://") != std::string::npos) {
        throw PortError(
            fmt::format("Unsupported port address {}: use a device path, rfc2217://host:port or "
                        "socket://host:port",
                        name));
    }
    return detail::open_local_port(name, baud);
}

}  // namespace serial

/*
 * Swaps the "/dev/tty." prefix of a name for "/dev/cu." when the caller's probe finds the result.
 */
#include "serial/macos_port_name.h"

#include <string_view>

namespace serial::detail::macos {

std::string callout_device(const std::string& name,
                           const std::function<bool(const std::string&)>& exists) {
    constexpr std::string_view DIAL_IN = "/dev/tty.";
    // A bare "/dev/tty." with no name after it is returned unchanged too.
    if (name.size() <= DIAL_IN.size() || name.compare(0, DIAL_IN.size(), DIAL_IN) != 0) {
        return name;
    }
    std::string callout = "/dev/cu." + name.substr(DIAL_IN.size());
    return exists(callout) ? callout : name;
}

}  // namespace serial::detail::macos

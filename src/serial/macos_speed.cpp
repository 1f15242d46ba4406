// The macOS side of the speed seam (termios_speed.h, linux_speed.h): speeds up to 230400 through
// termios, whose codes there are the speeds themselves; every other speed through IOSSIOSPEED.
#include "serial/macos_speed.h"

#include <sys/ioctl.h>

#include <optional>

#include "serial/linux_speed.h"
#include "serial/termios_speed.h"

namespace serial::detail {
namespace macos {

bool set_speed_through_ioctl(int fd, std::uint32_t baud, SpeedIoctl call) {
    speed_t speed = baud;
    return call(fd, iossiospeed_request(sizeof speed), &speed) == 0;
}

}  // namespace macos

std::optional<speed_t> standard_speed(std::uint32_t baud) {
    constexpr std::uint32_t NAMED[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (std::uint32_t named : NAMED) {
        if (named == baud) {
            return static_cast<speed_t>(baud);
        }
    }
    return std::nullopt;
}

bool set_custom_speed(int fd, std::uint32_t baud) {
    return macos::set_speed_through_ioctl(
        fd, baud,
        [](int f, unsigned long request, speed_t* speed) { return ::ioctl(f, request, speed); });
}

// The drivers report no speed set through IOSSIOSPEED in termios: nothing to read back.
std::optional<std::uint32_t> read_custom_speed(int) {
    return std::nullopt;
}

}  // namespace serial::detail

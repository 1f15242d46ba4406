#pragma once
// Line speeds on macOS. Its termios names no speed above 230400: faster ones are set with the
// IOSSIOSPEED ioctl of Apple's serial drivers once tcsetattr has set the line up. The system call
// is handed in, so the choice of path and the request are tested on any platform.
#include <termios.h>

#include <cstddef>
#include <cstdint>

namespace serial::detail::macos {

// The IOSSIOSPEED request, _IOW('T', 2, speed_t) in the BSD encoding, for a speed_t of
// `speed_size` bytes (8 on the 64-bit Macs this tool is built for).
constexpr unsigned long iossiospeed_request(std::size_t speed_size) {
    return 0x80000000UL | ((speed_size & 0x1fffUL) << 16) | (static_cast<unsigned long>('T') << 8) |
           2UL;
}

// The ioctl as the port calls it: 0 on success, -1 with errno otherwise.
using SpeedIoctl = int (*)(int fd, unsigned long request, speed_t* speed);

// Sets `baud` through IOSSIOSPEED with `call`; false when the driver refuses.
bool set_speed_through_ioctl(int fd, std::uint32_t baud, SpeedIoctl call);

}  // namespace serial::detail::macos

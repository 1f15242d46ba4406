// termios2 lives in the kernel headers, which clash with <termios.h>: keep this file apart.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace esp32sim {

std::uint32_t pty_line_speed(int master_fd) {
    // On a pseudo-terminal master the termios requests act on the slave, i.e. the settings the
    // client made.
    struct termios2 t {};
    if (ioctl(master_fd, TCGETS2, &t) != 0) {
        return 0;
    }
    return t.c_ospeed;
}

}  // namespace esp32sim

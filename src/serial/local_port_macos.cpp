// macOS: a port named by its dial-in device is opened as its call-out device, which does not wait
// for a carrier the module never raises. The port itself is the POSIX one.
#include <sys/stat.h>

#include "serial/local_port.h"
#include "serial/macos_port_name.h"
#include "serial/posix_port.h"

namespace serial::detail {

std::unique_ptr<Port> open_local_port(const std::string& name, std::uint32_t baud) {
    const std::string device = macos::callout_device(name, [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
    });
    return std::make_unique<PosixPort>(device, baud);
}

}  // namespace serial::detail

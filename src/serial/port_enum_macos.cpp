// The system's serial ports on macOS: the I/O registry's serial clients (macos_port_walk.h).
#include "serial/macos_port_walk.h"
#include "serial/port_list.h"

namespace updater {

std::vector<PortRecord> SystemPortEnumerator::ports() {
    const auto registry = macos::system_registry();
    return macos::list_ports(*registry);
}

}  // namespace updater

// Placeholder until the flasher library's connection is written.
#include "esp/connect.h"

namespace esp {

// Throws at once without opening the port, so a caller gets a FlasherError naming the port and no
// loader.
std::unique_ptr<RomLoader> detect_chip(const std::string& port, std::uint32_t, ConnectMode, bool,
                                       updater::Console&) {
    throw FlasherError("Failed to connect to ESP32 on " + port + ": not implemented yet");
}

// Fails like detect_chip, before any contact with the module.
std::unique_ptr<Loader> attach_running_stub(const std::string& port, std::uint32_t,
                                            updater::Console&) {
    throw FlasherError("Failed to attach to the stub on " + port + ": not implemented yet");
}

}  // namespace esp

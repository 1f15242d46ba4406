#pragma once
// Reaching a module: the ROM loader after a reset (or none), the stub, or a stub left running.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "esp/loader.h"

namespace esp {

// The ROM loader of an ESP32, synchronised.
class RomLoader : public Loader {
  public:
    // Synchronises again (with the reset of `mode`, default the mode it was opened with).
    virtual void connect(std::optional<ConnectMode> mode = std::nullopt) = 0;
    // Uploads and starts the flasher stub; the returned loader talks to it and owns the port.
    virtual std::unique_ptr<Loader> run_stub() = 0;
    // False when the port has no modem lines, so that connecting could not reset the module.
    virtual bool reset_reaches_module() const { return true; }
};

// ESPLoader.detect_chip: opens the port at `baud` (115200 for first contact), resets as `mode`
// says, synchronises and checks the chip by its magic register. Lines go to the console's
// standard output ("Connecting....", "Chip is ...").
std::unique_ptr<RomLoader> detect_chip(const std::string& port, std::uint32_t baud,
                                       ConnectMode mode, updater::Console& console);

// ESP32ROM wrapped by its STUB_CLASS: a loader for a stub already running at `baud`, without
// reset, synchronisation or upload.
std::unique_ptr<Loader> attach_running_stub(const std::string& port, std::uint32_t baud,
                                            updater::Console& console);

}  // namespace esp

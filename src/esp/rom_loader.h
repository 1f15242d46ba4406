#pragma once
// The loader in the module's ROM, as connecting reaches it (esp/connect.h) and the ESP32's
// loader implements it (esp/esp32_loader.h).
#include <memory>
#include <optional>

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

}  // namespace esp

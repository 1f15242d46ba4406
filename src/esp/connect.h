#pragma once
// Reaching a module: the ROM loader after a reset (or none), the stub, or a stub left running.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "esp/loader.h"
#include "esp/rom_loader.h"

namespace esp {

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

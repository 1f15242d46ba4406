#pragma once
// Reset sequences over the modem lines of a USB-serial adapter wired as on Espressif boards:
// RTS drives EN (reset), DTR drives IO0 (boot strap), both active when asserted.
#include <chrono>

#include "esp/clock.h"
#include "serial/port.h"

namespace esp {

// Classic sequence into the ROM's download mode: hold EN low for 100 ms with IO0 high, release
// EN while IO0 is low, keep IO0 low for `boot_delay` (50 ms, or 550 ms for slow boards), release.
// Returns false when the port has no modem lines (nothing happened then).
bool reset_into_bootloader(serial::Port& port, Clock& clock, std::chrono::milliseconds boot_delay);

// EN pulse of 100 ms with IO0 released: the chip boots from flash. False without modem lines.
bool reset_to_run(serial::Port& port, Clock& clock);

}  // namespace esp

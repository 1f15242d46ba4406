#include "esp/reset.h"

namespace esp {

bool reset_into_bootloader(serial::Port& port, Clock& clock, std::chrono::milliseconds boot_delay) {
    if (!port.set_dtr(false)) {  // IO0 high
        return false;
    }
    port.set_rts(true);  // EN low: in reset
    clock.sleep(std::chrono::milliseconds(100));
    port.set_dtr(true);   // IO0 low (both asserted: EN held by its capacitor)
    port.set_rts(false);  // EN rises with IO0 low: download mode
    clock.sleep(boot_delay);
    port.set_dtr(false);  // IO0 released
    return true;
}

bool reset_to_run(serial::Port& port, Clock& clock) {
    if (!port.set_dtr(false)) {
        return false;
    }
    port.set_rts(true);
    clock.sleep(std::chrono::milliseconds(100));
    port.set_rts(false);
    return true;
}

}  // namespace esp

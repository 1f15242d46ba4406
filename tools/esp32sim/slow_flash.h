#pragma once
// --slow-flash: a flash chip at the slow end of what modules carry (erase times near the data
// sheets' maxima, docs/esp32sim.md). A compressed 16 KiB block whose write starts a 64 KiB block
// erase then keeps the stub busy for about 90 % of the time a client allows for that block
// (16 KiB plus two 64 KiB erases at 40 s per MB: 5.9 s), so a client whose budget shrinks
// loses the connection on it, as clients did on slow chips before the budget covered erases.
#include "module.h"

namespace esp32sim {

inline FlashTiming slow_flash_timing() {
    FlashTiming t;
    t.sector_erase = std::chrono::milliseconds(1'000);
    t.block_erase = std::chrono::milliseconds(4'000);
    t.page_program = std::chrono::milliseconds(20);  // 64 pages of a block: 1.28 s
    t.chip_erase_per_4mb = std::chrono::seconds(60);
    return t;
}

}  // namespace esp32sim

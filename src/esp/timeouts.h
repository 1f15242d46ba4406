#pragma once
// How long the library waits for the module. Sizes scale the long operations; every value has
// a floor and a cap so that nothing waits forever and nothing gives up too early.
#include <algorithm>
#include <cstddef>

#include "esp/clock.h"

namespace esp::timeouts {

inline constexpr Seconds DEFAULT{3.0};
// First reply to a SYNC, and each of the further replies.
inline constexpr Seconds SYNC{0.1};
// The ROM may lose its MEM_END reply when the stub takes over the UART.
inline constexpr Seconds MEM_END_ROM{0.2};
// The stub's greeting after MEM_END.
inline constexpr Seconds STUB_GREETING{3.0};
// A probe of the link right after a speed change.
inline constexpr Seconds BAUD_PROBE{0.5};
// One reply of the link check at a speed being tried: a frame crosses a sound line in well
// under a millisecond, so a line that garbles it is given up on quickly.
inline constexpr Seconds LINK_PROOF{0.25};
// ... and at most this, however slow the host showed itself.
inline constexpr Seconds LINK_PROOF_MAX{1.0};
inline constexpr Seconds CHIP_ERASE{120.0};
// A whole-chip erase grows with the chip: slow parts need about 30 s a megabyte, 16 MB ones
// several minutes. Never less than CHIP_ERASE.
inline constexpr double CHIP_ERASE_PER_MB = 30.0;
inline constexpr Seconds MAX{240.0};
// After a reply the line garbled: how long a valid reply may still take before the command
// counts as answered garbled. A whole frame crosses the line in milliseconds.
inline constexpr Seconds GARBLED_REPLY_GRACE{0.5};
// One READ_FLASH data packet.
inline constexpr Seconds READ_PACKET{3.0};

inline constexpr double ERASE_REGION_PER_MB = 40.0;
inline constexpr double ERASE_WRITE_PER_MB = 40.0;
inline constexpr double MD5_PER_MB = 8.0;

// `per_mb` seconds for each 1 000 000 bytes, at least DEFAULT, at most MAX.
inline Seconds per_mb(double seconds_per_mb, std::size_t bytes) {
    double s = seconds_per_mb * static_cast<double>(bytes) / 1e6;
    return Seconds(std::clamp(s, DEFAULT.count(), MAX.count()));
}

// The ERASE_FLASH wait for a chip of `flash_bytes`.
inline Seconds chip_erase(std::size_t flash_bytes) {
    const double s = CHIP_ERASE_PER_MB * static_cast<double>(flash_bytes) / 1048576.0;
    return Seconds(std::max(s, CHIP_ERASE.count()));
}

// A compressed block the stub writes while the next one arrives: its erase may cover whole
// 64 KiB blocks around the data, so allow for them.
inline Seconds stub_block_write(std::size_t uncompressed) {
    constexpr std::size_t K32 = 32 * 1024;
    constexpr std::size_t K64 = 64 * 1024;
    std::size_t with_erase = uncompressed + ((uncompressed + K32 - 1) / K32 + 1) * K64;
    return per_mb(ERASE_WRITE_PER_MB, with_erase);
}

}  // namespace esp::timeouts

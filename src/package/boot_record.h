#pragma once
// The boot selection record in `otadata`: which application partition, ota_0 or factory, the
// module boots from.
#include <array>
#include <cstdint>

#include "programmer/device_programmer.h"

namespace updater {

constexpr std::size_t OTA_RECORD_SIZE = 40;

// Five little-endian words (ota flag, factory flag, 0, image size, 0), sixteen 0xFF bytes, and
// the zlib CRC-32 of four 0xFF bytes followed by those 36 bytes.
std::array<std::uint8_t, OTA_RECORD_SIZE> ota_data_record(bool ota, std::uint32_t image_size);

// Writes the record, filled with 0xFF to the size of `otadata`, at its start (both from
// the run's table at the time of the call).
void set_ota(DeviceProgrammer& prog, bool ota, std::uint32_t image_size);

}  // namespace updater

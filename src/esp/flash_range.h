#pragma once
// Ranges of flash in 64-bit arithmetic, so that an offset plus a size never wraps around, and the
// guard that keeps every erase and read inside the flash. The flasher stub does not check the
// range of an erase: it masks the address to 24 bits and the flash chip wraps it onto its start,
// so an erase past the end would wipe the bootloader instead of failing.
#include <cstdint>
#include <string>

namespace esp {

struct FlashRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    std::uint64_t size() const { return end - start; }
    bool operator==(const FlashRange&) const = default;
};

// The whole sectors that `size` bytes at `offset` touch: the start aligned down, the end up.
FlashRange sectors_covering(std::uint64_t offset, std::uint64_t size);

// Throws FlasherError when `size` bytes at `offset` reach past `flash_size` bytes of flash,
// naming the range and the size: "Cannot erase 0x003FF000..0x00401000: the range goes past the
// end of the 4MB flash (0x400000 bytes) by 0x1000 bytes; nothing was erased." `verb` is "erase"
// or "read".
void check_within_flash(const std::string& verb, std::uint64_t offset, std::uint64_t size,
                        std::uint64_t flash_size);

}  // namespace esp

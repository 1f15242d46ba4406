/*
 * Works out which flash sectors a byte range touches and refuses a range that runs past the end of
 * the flash.
 */
#include "esp/flash_range.h"

#include <fmt/format.h>

#include "common/format.h"
#include "esp/loader.h"
#include "esp/protocol.h"

namespace esp {

FlashRange sectors_covering(std::uint64_t offset, std::uint64_t size) {
    constexpr std::uint64_t SECTOR = proto::SECTOR_SIZE;
    // With 4096-byte sectors, 0x1000 bytes at 0x1800 give 0x1000..0x3000. An empty range at an
    // aligned offset stays empty, but at an unaligned one it still covers a sector.
    return {offset / SECTOR * SECTOR, (offset + size + SECTOR - 1) / SECTOR * SECTOR};
}

void check_within_flash(const std::string& verb, std::uint64_t offset, std::uint64_t size,
                        std::uint64_t flash_size) {
    const std::uint64_t end = offset + size;
    if (end <= flash_size) {
        return;
    }
    throw FlashSizeError(fmt::format(
        "Cannot {} 0x{:08X}..0x{:08X}: the range goes past the end of the {} flash (0x{:X} "
        "bytes) by 0x{:X} bytes; nothing was {}.",
        verb, offset, end, updater::flash_size_text(flash_size), flash_size, end - flash_size,
        verb == "erase" ? "erased" : "read"));
}

}  // namespace esp

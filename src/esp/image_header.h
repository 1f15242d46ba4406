#pragma once
// The flash parameters in the header of the second-stage bootloader image at 0x1000: the ROM
// reads flash mode, frequency and size from bytes 2 and 3 before it loads the bootloader, so a
// writer sets them to what the module has.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace esp {

constexpr std::uint32_t BOOTLOADER_OFFSET = 0x1000;
constexpr std::uint8_t IMAGE_MAGIC = 0xE9;

struct HeaderPatch {
    bool changed = false;
    // Lines for the console: "Flash parameters set to 0x022f.", "SHA digest in image updated.",
    // or a warning why nothing was changed.
    std::vector<std::string> notes;
};

// Sets mode ("qio", "qout", "dio", "dout"), frequency ("40m", "26m", "20m", "80m") and size
// (1 MiB ... 128 MiB, in bytes) in `image`; "keep" (no size) leaves a field as it is.
// When the extended header says a SHA-256 digest follows the image, the digest is recomputed
// over the patched bytes. Data that is not a well-formed image stays unchanged.
HeaderPatch patch_image_header(std::vector<std::uint8_t>& image, const std::string& mode,
                               const std::string& freq, std::optional<std::uint32_t> size);

}  // namespace esp

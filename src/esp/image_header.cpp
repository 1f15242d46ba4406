/*
 * Patches flash mode, frequency and size into bytes 2 and 3 of a bootloader image held in memory.
 * The image is first walked segment by segment to find where it ends, since that is also where an
 * appended digest sits. Names and sizes are then turned into header codes, and the digest is
 * redone if a byte changed. Data that is not a complete image comes back untouched with a warning
 * note, while an unknown setting throws.
 */
#include "esp/image_header.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/format.h"
#include "esp/loader.h"
#include "esp/protocol.h"

namespace esp {
namespace {

constexpr std::size_t HEADER_LEN = 8;
constexpr std::size_t EXTENDED_HEADER_END = 24;
constexpr std::size_t HASH_FLAG_BYTE = 23;
constexpr std::size_t DIGEST_LEN = 32;
constexpr unsigned MAX_SEGMENTS = 16;

std::optional<std::uint8_t> mode_code(const std::string& mode) {
    if (mode == "qio")
        return 0;
    if (mode == "qout")
        return 1;
    if (mode == "dio")
        return 2;
    if (mode == "dout")
        return 3;
    return std::nullopt;
}

std::optional<std::uint8_t> freq_code(const std::string& freq) {
    if (freq == "40m")
        return 0x0;
    if (freq == "26m")
        return 0x1;
    if (freq == "20m")
        return 0x2;
    if (freq == "80m")
        return 0xF;
    return std::nullopt;
}

// The header's size nibble counts doublings from 1 MiB: 1MB is 0, 128MB is 7.
std::optional<std::uint8_t> size_code(std::uint32_t bytes) {
    for (std::uint8_t i = 0; i < 8; ++i) {
        if (bytes == (1u << 20) << i) {
            return static_cast<std::uint8_t>(i << 4);
        }
    }
    return std::nullopt;
}

// End of the image proper (segments, padding, checksum byte), or nothing when the data does
// not hold a whole image.
std::optional<std::size_t> image_length(const std::vector<std::uint8_t>& image) {
    // The size test comes first because the segment count and the hash flag are read from inside
    // the extended header.
    if (image.size() < EXTENDED_HEADER_END || image[1] > MAX_SEGMENTS ||
        image[HASH_FLAG_BYTE] > 1) {
        return std::nullopt;
    }
    std::size_t pos = EXTENDED_HEADER_END;
    for (unsigned i = 0; i < image[1]; ++i) {
        // The 8-byte segment header must be present before its length word at offset 4 is read.
        if (pos + 8 > image.size()) {
            return std::nullopt;
        }
        pos += 8 + proto::get_u32(image, pos + 4);
        if (pos > image.size()) {
            return std::nullopt;
        }
    }
    // Zero padding so that the checksum byte ends a 16-byte block.
    std::size_t end = (pos + 16) / 16 * 16;
    // Segments ending at 40 give an end of 48; ending at 48 they give 64, because the checksum
    // byte always needs room after them.
    if (end > image.size()) {
        return std::nullopt;
    }
    return end;
}

// Digest failures are rethrown as FlasherError, the base type of this library's failures.
void sha256(const std::uint8_t* data, std::size_t len, std::uint8_t* out) {
    try {
        const auto digest = updater::sha256(std::span(data, len));
        std::copy(digest.begin(), digest.end(), out);
    } catch (const updater::DigestError&) {
        throw FlasherError("SHA-256 computation failed");
    }
}

}  // namespace

HeaderPatch patch_image_header(std::vector<std::uint8_t>& image, const std::string& mode,
                               const std::string& freq, std::optional<std::uint32_t> size) {
    HeaderPatch result;
    const bool keep_mode = mode == "keep";
    const bool keep_freq = freq == "keep";
    const bool keep_size = !size;
    if (keep_mode && keep_freq && keep_size) {
        return result;
    }
    if (image.size() < HEADER_LEN || image[0] != IMAGE_MAGIC) {
        result.notes.push_back(
            "Warning: Image at 0x1000 doesn't look like an image file, so not changing any flash "
            "settings.");
        return result;
    }
    auto length = image_length(image);
    const bool has_digest = image.size() >= EXTENDED_HEADER_END && image[HASH_FLAG_BYTE] == 1;
    // A flagged digest must fit behind the image, or writing the new one would run past the
    // buffer.
    if (!length || (has_digest && *length + DIGEST_LEN > image.size())) {
        result.notes.push_back(
            "Warning: Image at 0x1000 is not a complete ESP32 image, so not changing any flash "
            "settings.");
        return result;
    }
    // Edits go to copies, so an unknown mode, frequency or size throws with the image still
    // unmodified.
    std::uint8_t byte2 = image[2];
    std::uint8_t byte3 = image[3];
    if (!keep_mode) {
        auto code = mode_code(mode);
        if (!code) {
            throw FlasherError(fmt::format("Unknown flash mode '{}'", mode));
        }
        byte2 = *code;
    }
    if (!keep_freq) {
        auto code = freq_code(freq);
        if (!code) {
            throw FlasherError(fmt::format("Unknown flash frequency '{}'", freq));
        }
        // Frequency takes the low nibble and size the high one, so each keeps the other: 80m with
        // 4 MiB gives 0x2F.
        byte3 = static_cast<std::uint8_t>((byte3 & 0xF0) | *code);
    }
    if (!keep_size) {
        auto code = size_code(*size);
        if (!code) {
            throw FlasherError(fmt::format("Flash size '{}' cannot be set in an image header",
                                           updater::flash_size_text(*size)));
        }
        byte3 = static_cast<std::uint8_t>((byte3 & 0x0F) | *code);
    }
    if (byte2 != image[2] || byte3 != image[3]) {
        image[2] = byte2;
        image[3] = byte3;
        result.changed = true;
    }
    result.notes.push_back(fmt::format("Flash parameters set to 0x{:02x}{:02x}.", byte2, byte3));
    // The hash covers bytes 2 and 3, so it has to follow their update; with unchanged bytes the
    // stored digest is left as it was.
    if (has_digest && result.changed) {
        sha256(image.data(), *length, image.data() + *length);
        result.notes.push_back("SHA digest in image updated.");
    }
    return result;
}

}  // namespace esp

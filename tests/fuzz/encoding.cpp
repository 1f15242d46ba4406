// base64, hexadecimal and UTF-8 decoding of arbitrary text: each decoder either returns or
// refuses with an InputError, and what it accepts agrees with the encoders and with an
// independent table-driven UTF-8 check.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/errors.h"
#include "fuzz/fuzz_check.h"

namespace {

// Well-formed UTF-8 byte sequences, written from the table of the Unicode standard rather
// than from code points as the product code does.
bool reference_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    auto in = [&](std::size_t k, std::uint8_t lo, std::uint8_t hi) {
        return i + k < s.size() && s[i + k] >= lo && s[i + k] <= hi;
    };
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c <= 0x7F) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!in(1, 0x80, 0xBF))
                return false;
            i += 2;
        } else if (c == 0xE0) {
            if (!in(1, 0xA0, 0xBF) || !in(2, 0x80, 0xBF))
                return false;
            i += 3;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            if (!in(1, 0x80, 0xBF) || !in(2, 0x80, 0xBF))
                return false;
            i += 3;
        } else if (c == 0xED) {
            if (!in(1, 0x80, 0x9F) || !in(2, 0x80, 0xBF))
                return false;
            i += 3;
        } else if (c == 0xF0) {
            if (!in(1, 0x90, 0xBF) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF))
                return false;
            i += 4;
        } else if (c >= 0xF1 && c <= 0xF3) {
            if (!in(1, 0x80, 0xBF) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF))
                return false;
            i += 4;
        } else if (c == 0xF4) {
            if (!in(1, 0x80, 0x8F) || !in(2, 0x80, 0xBF) || !in(3, 0x80, 0xBF))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Encoders and decoders agree on any bytes.
    FUZZ_CHECK(updater::hex_decode(updater::hex_upper(bytes)) ==
               updater::Bytes(bytes.begin(), bytes.end()));
    const std::string b64 = updater::base64_encode(bytes);
    FUZZ_CHECK(b64.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(updater::base64_decode(b64) == updater::Bytes(bytes.begin(), bytes.end()));

    // Line breaks inside an encoding are skipped.
    std::string broken;
    for (std::size_t i = 0; i < b64.size(); ++i) {
        broken += b64[i];
        if (i % 7 == 6) {
            broken += "\r\n";
        }
    }
    FUZZ_CHECK(updater::base64_decode(broken) == updater::Bytes(bytes.begin(), bytes.end()));

    try {
        const updater::Bytes decoded = updater::base64_decode(text);
        FUZZ_CHECK(decoded.size() <= size / 4 * 3 + 3);
        FUZZ_CHECK(updater::base64_decode(updater::base64_encode(decoded)) == decoded);
    } catch (const updater::InputError&) {
    }

    try {
        const updater::Bytes decoded = updater::hex_decode(text);
        FUZZ_CHECK(decoded.size() * 2 <= size);
        // Only hexadecimal digits and blanks are accepted, so dropping the blanks leaves the
        // encoding of the result in some letter case.
        std::string digits;
        for (char c : text) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
                digits += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
            }
        }
        FUZZ_CHECK(digits == updater::hex_upper(decoded));
    } catch (const updater::InputError&) {
    }

    const bool valid = updater::is_valid_utf8(text);
    FUZZ_CHECK(valid == reference_utf8(bytes));
    const auto utf8 = updater::utf8_decode(bytes);
    FUZZ_CHECK(utf8.has_value() == valid);
    if (utf8) {
        FUZZ_CHECK(*utf8 == text);
    }
    return 0;
}

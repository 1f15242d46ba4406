/*
 * Escapes control characters and invalid UTF-8 in text bound for a terminal. One pass looks at the
 * byte at the current position, copies or escapes it, and moves on by as many bytes as it
 * consumed. Multi-byte characters are kept only after a strict decoder accepts the whole sequence.
 * The multi-line variant cuts at line feeds and runs the same pass on each piece.
 */
#include "common/printable.h"

#include <cstdint>

#include <fmt/format.h>

namespace updater {
namespace {

// Length of the valid UTF-8 sequence starting at `at`, 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    // The caller must pass a position inside the text, as the lead byte is read unchecked. Leads
    // C0 and C1 could only start overlong forms, and those from F5 up only codes above U+10FFFF,
    // so they are refused here.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    // An overlong form hides a character in more bytes than it needs: E0 80 AF decodes to 0x2F,
    // below 0x800, and is rejected.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

// The cast matters where char is signed: a negative value would print with a minus sign instead of
// as two digits.
void escape_byte(std::string& out, char c) {
    out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(c));
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            escape_byte(out, text[i]);
            ++i;
        } else if (b < 0x80) {
            out += text[i];
            ++i;
        } else if (std::size_t n = utf8_sequence_length(text, i); n == 0) {
            // Only one byte is consumed, so a valid character after a broken lead survives: E2 41
            // gives \xE2 followed by A.
            escape_byte(out, text[i]);
            ++i;
        } else if (n == 2 && b == 0xC2 && static_cast<std::uint8_t>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F: C1 controls such as CSI, which terminals obey like ESC [.
            escape_byte(out, text[i]);
            escape_byte(out, text[i + 1]);
            i += 2;
        } else {
            // Backslashes are kept as they are, which is why a second pass leaves earlier escapes
            // unchanged.
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string printable_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t end = text.find('\n');
        // Without a further line feed, end is npos and substr takes the whole rest. Text ending in
        // a line feed leaves an empty last piece, so nothing is added after it.
        out += printable(text.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        out += '\n';
        text.remove_prefix(end + 1);
    }
}

}  // namespace updater

/*
 * Converts between bytes and base64 or hexadecimal text, and checks UTF-8. The decoders walk the
 * text once, skip ASCII blanks and turn each character into its value through a lookup that gives
 * -1 for foreign characters. On bad input they throw an InputError whose place and character come
 * from character_number and character_shown, so positions count characters rather than bytes. The
 * UTF-8 check reports failure by its return value instead.
 */
#include "common/encoding.h"

#include <fmt/format.h>

#include "common/errors.h"
#include "common/printable.h"

namespace updater {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: the position of the character in it, so 'a' gives 26 and '0' gives 52,
// or -1 for a character outside it.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Where a byte of the text stands for a person: the number of the character it belongs to,
// counting from 1 (a character of several UTF-8 bytes counts once).
std::size_t character_number(std::string_view text, std::size_t at) {
    std::size_t number = 0;
    for (std::size_t i = 0; i <= at && i < text.size(); ++i) {
        // Continuation bytes have the form 10xxxxxx and are not counted. For the bytes C3 A9 3D,
        // index 2 gives character 2, since C3 and A9 are one character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++number;
        }
    }
    return number;
}

// The character at `at` as a message may show it: quoted when it can be shown as it is (a UTF-8
// character of several bytes included), otherwise its byte value, so that a message never
// carries control characters to the terminal.
std::string character_shown(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ') {
        return "a blank";
    }
    // The lead byte tells the length. A stray continuation byte or an impossible lead keeps length
    // 1, and a character cut off by the end of the text fails the size test below; a cut-off one
    // is then shown as its byte value.
    std::size_t length = 1;
    if (c >= 0xC2 && c <= 0xF4) {
        length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    const std::string_view character = text.substr(at, length);
    if (character.size() == length && printable(character) == character) {
        return fmt::format("'{}'", character);
    }
    return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four six-bit indices: 4D 61 6E gives
        // 19, 22, 5 and 46, which is "TWFu".
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: 4D alone gives indices 19 and 16, so "TQ==".
        std::uint32_t v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int count = 0;  // data characters in the current group of four
    std::size_t data_characters = 0;
    std::size_t fill = 0;  // "=" seen so far
    std::size_t first_fill = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_ascii_space(c)) {
            continue;
        }
        if (c == '=') {
            if (fill++ == 0) {
                first_fill = i;
            }
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) {
            throw InputError(fmt::format(
                "Invalid base64 text: {} at character {} is not a base64 character (A-Z, a-z, "
                "0-9, + and / with = fill; URL-safe base64 with - and _ is not accepted)",
                character_shown(text, i), character_number(text, i)));
        }
        // Data after a "=" is refused here, while blanks after it were already skipped above, so a
        // line end following the fill is accepted.
        if (fill > 0) {
            throw InputError(fmt::format(
                "Invalid base64 text: \"=\" at character {} stands before more data (it may only "
                "fill the last group, at the end)",
                character_number(text, first_fill)));
        }
        ++data_characters;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        // Four characters have put 24 bits into acc; the casts keep the low eight bits of each
        // shifted value. Resetting acc and count starts the next group clean.
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            count = 0;
        }
    }
    // A single character carries six bits, too few for a byte. This test must precede the fill
    // check, which would otherwise ask for three "=".
    if (count == 1) {
        throw InputError(fmt::format(
            "Invalid base64 text: {} data characters, one more than a multiple of four (the text "
            "is cut short or holds a stray character)",
            data_characters));
    }
    // A last group of two or three characters is filled to four with "=".
    const std::size_t needed = count == 0 ? 0 : static_cast<std::size_t>(4 - count);
    // After complete groups no fill is needed, so "TWFu=" and a text of nothing but "=" are both
    // refused.
    if (fill != needed) {
        if (fill < needed) {
            throw InputError(
                "Invalid base64 text: the last group lacks its \"=\" fill (the text is cut "
                "short)");
        }
        throw InputError(fmt::format(
            "Invalid base64 text: \"=\" at character {} fills no group (too many \"=\")",
            character_number(text, first_fill)));
    }
    // Two characters hold 12 bits, of which the low four are padding: "TQ==" leaves acc at 0x4D0,
    // and shifting by 4 gives 4D. Three characters hold 18 bits, with two of padding.
    if (count == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

Bytes hex_decode(std::string_view text) {
    Bytes out;
    std::size_t i = 0;
    auto not_a_digit = [&text](std::size_t at) {
        return InputError(fmt::format("{} at character {} is not a hexadecimal digit (0-9, A-F)",
                                      character_shown(text, at), character_number(text, at)));
    };
    while (i < text.size()) {
        if (is_ascii_space(text[i])) {
            ++i;
            continue;
        }
        const int high = hex_value(text[i]);
        if (high < 0) {
            throw not_a_digit(i);
        }
        // The length is tested before text[i + 1] is read. Blanks may separate pairs but not split
        // one, so "4D 61" decodes and "4 D" is refused.
        if (i + 1 >= text.size() || is_ascii_space(text[i + 1])) {
            throw InputError(fmt::format(
                "the hexadecimal digit at character {} has no partner (two digits make a byte)",
                character_number(text, i)));
        }
        const int low = hex_value(text[i + 1]);
        if (low < 0) {
            throw not_a_digit(i + 1);
        }
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
        i += 2;
    }
    return out;
}

std::string hex_upper(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // Leads C0 and C1 could only begin overlong forms and F5 upwards lies past U+10FFFF, so
        // they end in the final branch, as does a continuation byte without a lead.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when the last character is cut short.
        if (i + len > n) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC builds 0x2, 0x82, then 0x20AC.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> utf8_decode(std::span<const std::uint8_t> data) {
    std::string text(data.begin(), data.end());
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace updater

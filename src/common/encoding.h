#pragma once
// Text conversions shared by the commands. Rejections are InputErrors (a text conversion that
// refused its input), with the converter's message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" fill, one line, no breaks.
std::string base64_encode(std::span<const std::uint8_t> data);
// The one decoder of base64 a user gives (restore files, --contents): the standard alphabet with
// "=" fill. ASCII blanks and line ends are skipped anywhere, so wrapped text decodes like one
// line. Everything else that could decode to shifted or missing bytes is an InputError naming
// the character's place: a character outside the alphabet (URL-safe "-" and "_", a NUL), "="
// anywhere but at the end, a count of data characters one more than a multiple of four, and a
// last group without its fill. Text without any data decodes to no bytes.
Bytes base64_decode(std::string_view text);

// Two hexadecimal digits per byte, either case; ASCII whitespace between byte pairs is skipped;
// any other character, or a digit without its partner, is an InputError naming the character
// (counted from 1).
Bytes hex_decode(std::string_view text);
// Upper-case hexadecimal digits, two per byte, no separators.
std::string hex_upper(std::span<const std::uint8_t> data);

// The text when the bytes are valid UTF-8, otherwise nothing.
std::optional<std::string> utf8_decode(std::span<const std::uint8_t> data);
bool is_valid_utf8(std::string_view text);

}  // namespace updater

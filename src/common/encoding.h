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
// Characters outside the alphabet (line ends, blanks) are skipped; bad padding is an InputError.
Bytes base64_decode(std::string_view text);
// For files that must hold data: line ends and blanks are skipped, any other character outside
// the alphabet and the "=" fill is an InputError, and so is text without a single data byte.
Bytes base64_decode_strict(std::string_view text);

// Two hexadecimal digits per byte, either case; ASCII whitespace between byte pairs is skipped;
// any other character, or a digit without its partner, is an InputError.
Bytes hex_decode(std::string_view text);
// Upper-case hexadecimal digits, two per byte, no separators.
std::string hex_upper(std::span<const std::uint8_t> data);

// The text when the bytes are valid UTF-8, otherwise nothing.
std::optional<std::string> utf8_decode(std::span<const std::uint8_t> data);
bool is_valid_utf8(std::string_view text);

}  // namespace updater

#pragma once
// Size, time-span and MAC texts shared by the console lines of every command.
#include <cstdint>
#include <span>
#include <string>

namespace updater {

// Binary units with up to two decimals, trailing zeros dropped: "0 bytes", "1 byte",
// "1023 bytes", "1 KiB", "1.5 KiB", "3.5 MiB". With keep_width: always two decimals for
// units above bytes ("1.50 MiB", "4.00 KiB").
std::string format_size(std::uint64_t bytes, bool keep_width = false);

// "0.52 seconds", "1 second", "1 minute and 5.25 seconds", "1 hour, 2 minutes and 3 seconds".
std::string format_timespan(double seconds);

// The tool's size text: the formatter's binary size text.
std::string hr_size(std::uint64_t size);

// The flash size as the flasher names it: "4MB" for 4194304, "512KB" for 524288; a size that
// is not a whole number of KiB in bytes ("1000 bytes").
std::string flash_size_text(std::uint64_t bytes);

// Every byte as two upper-case hexadecimal digits, no separator: "240AC4010203".
std::string mac_to_string(std::span<const std::uint8_t> bytes);

}  // namespace updater

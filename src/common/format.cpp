/*
 * Turns byte counts, durations and MAC bytes into display text. Sizes and seconds share one
 * rounding helper that works on text already cut to two decimals, so the later choices of singular
 * or plural, and of dropping a zero part, follow what the reader will see. The functions keep no
 * state and can be called in any order.
 */
#include "common/format.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.h"

namespace updater {
namespace {

// A number with at most two decimals and no trailing zeros ("1.5", "2", "0.52").
std::string trimmed_decimal(double value) {
    // The fixed two decimals guarantee a point in the text of a finite value, which stops the zero
    // stripping: "10.00" becomes "10." and then "10", never "1".
    std::string text = fmt::format("{:.2f}", value);
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// Compares the rounded text, not the number: 0.999 seconds arrives as "1" and gives "1 second".
std::string pluralize(const std::string& count, const char* singular, const char* plural) {
    return count + " " + (count == "1" ? singular : plural);
}

}  // namespace

std::string format_size(std::uint64_t bytes, bool keep_width) {
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return bytes == 1 ? "1 byte" : fmt::format("{} bytes", bytes);
    }
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    value /= 1024.0;
    // Stops at the last unit, so the largest 64-bit count prints as 16384 PiB instead of indexing
    // past the table.
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // 1048575 bytes would round to "1024 KiB": show the next unit instead.
    if (value >= 1023.995 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    std::string number = keep_width ? fmt::format("{:.2f}", value) : trimmed_decimal(value);
    return number + " " + kUnits[unit];
}

std::string format_timespan(double seconds) {
    if (seconds < 60.0) {
        return pluralize(trimmed_decimal(seconds), "second", "seconds");
    }
    // Whole minutes and hours, the rest as seconds with up to two decimals.
    auto hours = static_cast<std::uint64_t>(seconds / 3600.0);
    double rest = seconds - static_cast<double>(hours) * 3600.0;
    auto minutes = static_cast<std::uint64_t>(rest / 60.0);
    rest -= static_cast<double>(minutes) * 60.0;
    std::vector<std::string> parts;
    if (hours > 0) {
        parts.push_back(pluralize(std::to_string(hours), "hour", "hours"));
    }
    if (minutes > 0) {
        parts.push_back(pluralize(std::to_string(minutes), "minute", "minutes"));
    }
    std::string secs = trimmed_decimal(rest);
    // Dropping zero seconds cannot leave the list empty, since at least 60 seconds always yields a
    // minute or an hour: 3600 gives just "1 hour".
    if (secs != "0") {
        parts.push_back(pluralize(secs, "second", "seconds"));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += (i + 1 == parts.size()) ? " and " : ", ";
        }
        out += parts[i];
    }
    return out;
}

std::string hr_size(std::uint64_t size) {
    return format_size(size);
}

std::string flash_size_text(std::uint64_t bytes) {
    // Zero divides evenly by everything, so without the check it would print as "0MB" instead of
    // "0 bytes". A size between whole MiB falls to the next test: 1572864 gives "1536KB".
    if (bytes != 0 && bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + "MB";
    }
    if (bytes != 0 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + "KB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string mac_to_string(std::span<const std::uint8_t> bytes) {
    return hex_upper(bytes);
}

}  // namespace updater

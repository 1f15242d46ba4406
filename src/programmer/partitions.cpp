/*
 * Keeps named flash regions in an ordered list and reads hexadecimal text into 32-bit numbers.
 * Lookups walk the list from the front, so row order decides which name wins when entries share a
 * start. The start and size getters go through entry_named, which turns a null from find into an
 * exception. parse_hex and hex_refusal use the same reader, so they agree on which texts are
 * accepted.
 */
#include "programmer/partitions.h"

#include <stdexcept>

namespace updater {
namespace {

// Rows may overlap: secureboot covers 0x0 to 0x7FFF, which includes bootloader and its 0x1000
// start.
std::vector<PartitionEntry> builtin_rows() {
    return {
        {"secureboot", 0x0, 0x8000},    {"bootloader", 0x1000, 0x7000},
        {"partitions", 0x8000, 0x1000}, {"nvs", 0x9000, 0x7000},
        {"factory", 0x10000, 0x180000}, {"otadata", 0x190000, 0x1000},
        {"ota_0", 0x1A0000, 0x180000},  {"fs", 0x380000, 0x7F000},
        {"config", 0x3FF000, 0x1000},   {"fs1", 0x400000, 0x400000},
        {"all", 0x0, 0x800000},
    };
}

const PartitionEntry& entry_named(const PartitionTable& table, const std::string& name) {
    const PartitionEntry* e = table.find(name);
    if (e == nullptr) {
        throw std::out_of_range("no partition named " + name);
    }
    return *e;
}

}  // namespace

namespace {

enum class HexReading { Number, NotHex, TooLarge };

// Blanks at both ends, a 0x prefix and underscores are skipped, so " 0x3FF_000" reads as 0x3FF000.
// `number` is written only when the result is Number.
HexReading read_hex_number(const std::string& text, std::uint32_t& number) {
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    while (end > i && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    if (end - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    // Catches empty text, blanks alone and a bare "0x".
    if (i >= end) {
        return HexReading::NotHex;
    }
    std::uint64_t value = 0;
    bool too_large = false;
    for (; i < end; ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c == '_') {
            continue;
        } else {
            return HexReading::NotHex;
        }
        // Read on to the end: a later character that is no digit makes it no number at all.
        if (!too_large) {
            // Adding stops once the value passes 32 bits, so the 64-bit sum cannot wrap however
            // long the text is. "100000000" becomes too large at its ninth digit.
            value = value * 16 + static_cast<std::uint64_t>(digit);
            too_large = value > 0xFFFFFFFFull;
        }
    }
    if (too_large) {
        return HexReading::TooLarge;
    }
    number = static_cast<std::uint32_t>(value);
    return HexReading::Number;
}

}  // namespace

std::optional<std::uint32_t> parse_hex(const std::string& text) {
    std::uint32_t number = 0;
    if (read_hex_number(text, number) != HexReading::Number) {
        return std::nullopt;
    }
    return number;
}

std::string hex_refusal(const std::string& text) {
    std::uint32_t number = 0;
    switch (read_hex_number(text, number)) {
        case HexReading::Number:
            return "";
        case HexReading::TooLarge:
            return "too large (at most 0xFFFFFFFF: flash addresses and sizes have 32 bits)";
        case HexReading::NotHex:
            break;
    }
    return "not a hexadecimal number";
}

PartitionTable::PartitionTable() : entries_(builtin_rows()) {}

void PartitionTable::reset() {
    entries_ = builtin_rows();
}

// The pointer refers into the table's own vector: a merge that adds a name, or a reset, can leave
// it dangling.
const PartitionEntry* PartitionTable::find(const std::string& name) const {
    for (const auto& e : entries_) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

bool PartitionTable::contains(const std::string& name) const {
    return find(name) != nullptr;
}

std::uint32_t PartitionTable::start(const std::string& name) const {
    return entry_named(*this, name).start;
}

std::uint32_t PartitionTable::size(const std::string& name) const {
    return entry_named(*this, name).size;
}

// A replaced entry keeps its position, so the order seen by names and name_at does not change.
void PartitionTable::merge(const std::string& name, std::uint32_t start, std::uint32_t size) {
    for (auto& e : entries_) {
        if (e.name == name) {
            e.start = start;
            e.size = size;
            return;
        }
    }
    entries_.push_back({name, start, size});
}

std::string PartitionTable::names(const std::string& separator) const {
    std::string out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0)
            out += separator;
        out += entries_[i].name;
    }
    return out;
}

// Built on the first call and shared by all callers, hence const.
const PartitionTable& builtin_partitions() {
    static const PartitionTable table;
    return table;
}

std::string PartitionTable::name_at(std::uint32_t offset) const {
    // Offset 0 is not looked up and gives "0"; 0x9000 gives "nvs" in the built-in table, while
    // 0x9001 gives "36865".
    if (offset > 0) {
        for (const auto& e : entries_) {
            if (e.start == offset) {
                return e.name;
            }
        }
    }
    return std::to_string(offset);
}

}  // namespace updater

#pragma once
// The ordered table of named flash regions. Each run owns its table (the programmer holds it):
// users look an entry up by name each time they need it, so entries a firmware package adds
// or replaces hold for the rest of that run and reach no other run.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater {

struct PartitionEntry {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

class PartitionTable {
  public:
    // The eleven built-in rows.
    PartitionTable();

    const std::vector<PartitionEntry>& entries() const { return entries_; }
    bool contains(const std::string& name) const;
    const PartitionEntry* find(const std::string& name) const;

    // Start and size of a name; throws std::out_of_range when the name is unknown.
    std::uint32_t start(const std::string& name) const;
    std::uint32_t size(const std::string& name) const;

    // Adds a new name at the end, or replaces the pair of an existing name in its place.
    void merge(const std::string& name, std::uint32_t start, std::uint32_t size);

    // "secureboot bootloader ... all" and "secureboot, bootloader, ..., all".
    std::string names(const std::string& separator) const;

    // First name whose start equals the offset (offset > 0), otherwise the offset in decimal.
    std::string name_at(std::uint32_t offset) const;

    // Back to the built-in rows.
    void reset();

  private:
    std::vector<PartitionEntry> entries_;
};

// The built-in rows, as texts that list the names before any run exists (help, option checks)
// show them. Never changed: a package changes only the table of its own run.
const PartitionTable& builtin_partitions();

// A hexadecimal text ("0x3FF000", "3ff000") as a number; nothing when it is not one or does
// not fit 32 bits.
std::optional<std::uint32_t> parse_hex(const std::string& text);
// Why parse_hex refuses the text, for a message: "not a hexadecimal number", or "too large: ..."
// for digits that do not fit 32 bits; empty when it reads.
std::string hex_refusal(const std::string& text);

}  // namespace updater

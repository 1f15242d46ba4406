#pragma once
// How a script's targets resolve, and the check of a whole script before the runner erases or
// writes anything: every failure that the script alone decides, given the module's flash size
// and the configuration block's place, is found here, with the message and kind it would have
// had at its own instruction, so that a script that fails leaves the module as it was.
#include <cstdint>
#include <optional>
#include <string>

#include "package/script.h"
#include "programmer/device_programmer.h"

namespace updater {

struct FlashRegion {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// "cb" -> "config", "ota" -> "otadata"; table names come first, so a package that adds `cb` or
// `ota` overrides the aliases.
std::optional<std::string> alias_partition(const std::string& target);

// The region an erase instruction names (input errors for targets and sizes that are not
// hexadecimal).
FlashRegion erase_region_of(const Instruction& instruction);

// Where a write or overwrite instruction goes: its start, and the partition size for a table
// name or alias (the flash size for `all`); no size for a bare offset.
struct WriteTarget {
    std::uint32_t start = 0;
    std::optional<std::uint32_t> size;
};
// Input error "Invalid partition or memory region %s" when the start is not hexadecimal.
WriteTarget write_target_of(const Instruction& instruction, std::uint32_t flash_size);

// The image of a write or overwrite instruction (an input error when it carries none).
const Bytes& image_of(const Instruction& instruction);

// What the scan pass decides: the last instruction naming an area decides whether it is erased.
struct ScriptFlags {
    bool erase_fs = false;
    bool erase_nvs = false;
    bool no_erase = false;  // a write to `all` makes every erase instruction moot
};
ScriptFlags scan_script(const Script& script, bool erase_fs, bool erase_nvs);

// The sectors an erase of `region` clears: from the sector holding its start to the end of
// the sector holding its last byte, and at least its size rounded up to whole sectors.
struct SectorSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
SectorSpan cleared_sectors(const FlashRegion& region);

struct FlashFacts {
    std::uint32_t flash_bytes = 0;
};

// Throws the first failure the run would meet, in the order the run would meet it: the erase
// pass, the file-system and NVS erases, then the writes in script order and the boot record.
void check_script(const Script& script, const ScriptFlags& flags, const FlashFacts& flash);

}  // namespace updater

#pragma once
// A script parsed once into typed steps, each with its region resolved against the partition
// table and the module's flash size. The check, the erases, the writes and the boot record
// all work from this one plan, so a target means the same thing to each of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/script.h"
#include "programmer/partitions.h"

namespace updater {

struct FlashRegion {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// The sectors an erase of `region` clears: from the sector holding its start to the end of
// the sector holding its last byte, and at least its size rounded up to whole sectors.
struct SectorSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
SectorSpan cleared_sectors(const FlashRegion& region);

enum class StepKind {
    Erase,      // "e"
    Write,      // "w": cut to its partition, filled, the configuration block kept
    Overwrite,  // "o": written as it comes
    Unknown,    // any other command: refused when the write pass reaches it
};

// What an erase step erases.
enum class EraseScope {
    Region,      // its resolved region
    FileSystem,  // `fs` or `fs1`: left to the file-system erase, which picks the area itself
    WholeFlash,  // `all`: the whole chip
};

struct ScriptStep {
    StepKind kind = StepKind::Unknown;
    std::string target;  // as written
    // The input error the run stops with when it reaches this step: an unknown command, a
    // target or size that does not resolve, a write without its image. The step's other
    // fields are then incomplete and unused.
    std::optional<std::string> invalid;

    // The table entry the target names, aliases resolved; absent for a bare offset.
    std::optional<std::string> partition;
    // Erase: the region (the file-system area for FileSystem, the flash for WholeFlash).
    // Write and overwrite: the start, and the partition's size (the flash size for `all`).
    FlashRegion region;
    EraseScope scope = EraseScope::Region;

    // Write and overwrite: the image and its name (the text after the command's ":").
    ImageBytes image;
    std::optional<std::string> file_name;

    // The step erases or writes all of `otadata`, so no boot record is needed after it.
    bool covers_otadata = false;

    bool is_write() const { return kind == StepKind::Write || kind == StepKind::Overwrite; }
    // The target is a name in the table itself, not an alias or an offset.
    bool names_table_entry() const { return partition == target; }
    // A write to a bare offset has no size: it is written as long as its image.
    std::optional<std::uint32_t> write_size() const {
        return partition ? std::optional<std::uint32_t>(region.size) : std::nullopt;
    }
};

// What the last instruction naming an area decides: whether it is erased after the erase pass.
struct ScriptFlags {
    bool erase_fs = false;
    bool erase_nvs = false;
    bool no_erase = false;  // a write to `all` makes every erase instruction moot
};

// The boot selection record written once every image is in place.
struct BootSelection {
    bool ota_0 = false;  // otherwise factory
    std::uint32_t image_size = 0;
};

// The table entries the run relies on, as the package left them.
struct PlanLayout {
    FlashRegion config;
    FlashRegion otadata;
    FlashRegion nvs;
    FlashRegion file_system;  // `fs1` on an 8 MiB module, `fs` otherwise
};

struct ScriptPlan {
    std::vector<ScriptStep> steps;
    ScriptFlags flags;
    PlanLayout layout;
    std::uint32_t flash_size = 0;  // bytes
    // Set when the script wrote ota_0 or factory by name and nothing erased or rewrote
    // `otadata`.
    std::optional<BootSelection> boot_record;
};

// Targets resolve against `table`, the run's partition table. `erase_fs` and `erase_nvs` are
// the caller's requests, which the script overrides.
ScriptPlan plan_script(const Script& script, const PartitionTable& table, std::uint32_t flash_size,
                       bool erase_fs, bool erase_nvs);

}  // namespace updater

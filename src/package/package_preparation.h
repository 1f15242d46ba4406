#pragma once
// Preparing a firmware package for a module of one flash size and secure-boot choice, touching no
// module: the script document that fits, with the fallbacks through the older document forms,
// the partition entries it adds or moves, and the script with its images loaded. The same
// preparation serves every module of a run (package/shared_package_work.h).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "package/package_archive.h"
#include "package/script.h"
#include "programmer/device_programmer.h"
#include "programmer/partitions.h"

namespace updater {

// What a package gives every module of one flash size and secure-boot choice, the same for
// each: the partition entries its document adds or moves (in the package's order), and the
// script with its images, or the failure that ends the run once those entries are merged.
struct PreparedPackage {
    std::vector<PartitionEntry> partitions;
    Script script;
    std::exception_ptr failure;
    // Told to the user of each module, before the script runs: keys a document holds twice.
    std::vector<std::string> warnings;
};

// The document choice and the script for a module with `flash_size` bytes of flash; throws as
// load_tar where the failure comes before any entry is merged. Touches no module.
PreparedPackage prepare_package(const PackageArchive& package, std::uint32_t flash_size,
                                bool secure);

// Merges the entries into the programmer's table, then returns the script or throws the
// failure.
Script apply_prepared(const PreparedPackage& prepared, DeviceProgrammer& prog);

// JSON documents nested deeper than this are refused outright (a script is three levels deep).
constexpr std::size_t MAX_JSON_DEPTH = 64;
// A script document holds a few instructions and a partition table, a few KiB; a larger one
// is refused before it is parsed, as a parsed document takes many times its size in memory.
constexpr std::size_t MAX_DOCUMENT_SIZE = 1024 * 1024;

}  // namespace updater

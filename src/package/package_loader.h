#pragma once
// The firmware package loader: picks the script document that fits the module's flash size
// and the secure-boot choice, falls back through the older document forms, merges the
// document's partition entries into the run's partition table and returns the script with its
// images loaded.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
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

// Throws Failure when the archive cannot be read, the flash size cannot be found or is neither
// 4 MiB nor 8 MiB ("Cannot detect flash size! .. Aborting"), or an image member is missing;
// throws InputError "Your board is not supported by this firmware package" when no document
// yields a script, and an InputError naming the instruction when the script has the wrong form.
// The path form reads the package through the programmer's shared work when it has one, so
// that runs of several modules read and prepare one package once.
Script load_tar(const PackageArchive& package, DeviceProgrammer& prog, bool secure = false);
Script load_tar(std::span<const std::uint8_t> package, DeviceProgrammer& prog, bool secure = false);
Script load_tar(const std::filesystem::path& package, DeviceProgrammer& prog, bool secure = false);

}  // namespace updater

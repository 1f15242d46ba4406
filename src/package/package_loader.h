#pragma once
// The firmware package loader: picks the script document that fits the module's flash size
// and the secure-boot choice, falls back through the older document forms, merges the
// document's partition entries into PARTITIONS and returns the script with its images loaded.
#include <cstdint>
#include <filesystem>
#include <span>

#include "package/package_archive.h"
#include "package/script.h"
#include "programmer/device_programmer.h"

namespace updater {

// JSON documents nested deeper than this are refused outright (a script is three levels deep).
constexpr std::size_t MAX_JSON_DEPTH = 64;
// A script document holds a few instructions and a partition table, a few KiB; a larger one
// is refused before it is parsed, as a parsed document takes many times its size in memory.
constexpr std::size_t MAX_DOCUMENT_SIZE = 1024 * 1024;

// Throws Failure when the archive cannot be read, the flash size cannot be found or is neither
// 4 MiB nor 8 MiB ("Cannot detect flash size! .. Aborting"), or an image member is missing;
// throws InputError "Your board is not supported by this firmware package" when no document
// yields a script, and an InputError naming the instruction when the script has the wrong form.
Script load_tar(const PackageArchive& package, DeviceProgrammer& prog, bool secure = false);
Script load_tar(std::span<const std::uint8_t> package, DeviceProgrammer& prog, bool secure = false);
Script load_tar(const std::filesystem::path& package, DeviceProgrammer& prog, bool secure = false);

}  // namespace updater

#pragma once
// The firmware package loader: prepares a package for the module's flash size and the
// secure-boot choice (package/package_preparation.h), merges the document's partition entries
// into the run's partition table and returns the script with its images loaded.
#include <cstdint>
#include <filesystem>
#include <span>

#include "package/package_archive.h"
#include "package/package_preparation.h"
#include "package/script.h"
#include "programmer/device_programmer.h"

namespace updater {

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

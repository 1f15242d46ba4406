#pragma once
// A firmware package read into memory: every regular member by its exact name, the last one
// winning when a name occurs twice. Nothing is ever extracted to disk, so member names are
// only keys: "../x", absolute paths and links cannot reach the file system.
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "package/script.h"

namespace updater {

// No flash holds more than 16 MiB, so no member may be larger.
constexpr std::uint64_t MAX_MEMBER_SIZE = 16u * 1024 * 1024;
// What a package may expand to in all (members, headers and skipped entries), so that a
// decompression bomb is refused long before it exhausts memory.
constexpr std::uint64_t MAX_EXPANDED_SIZE = 64u * 1024 * 1024;

class PackageArchive {
  public:
    // Tar (and cpio, zip, 7z), plain or compressed with gzip, bzip2, xz, lzma or compress,
    // recognised from the content. Throws Failure when the input is no such archive, is
    // damaged, or breaks a size limit.
    static PackageArchive from_memory(std::span<const std::uint8_t> bytes);
    static PackageArchive from_file(const std::string& path);

    // The member's bytes, or null when the archive has no regular member of that name.
    ImageBytes find(const std::string& name) const;

  private:
    std::map<std::string, ImageBytes> members_;

    friend class ArchiveIndexer;
};

}  // namespace updater

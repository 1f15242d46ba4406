#pragma once
// A firmware package read into memory: every regular member by its exact name, the last one
// winning when a name occurs twice. Nothing is ever extracted to disk, so member names are
// only keys: "../x", absolute paths and links cannot reach the file system (a symbolic link
// leads only to another member of the same archive).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "package/script.h"

namespace updater {

// No flash holds more than 16 MiB, so no member may be larger.
constexpr std::uint64_t MAX_MEMBER_SIZE = 16u * 1024 * 1024;
// What a package may expand to in all (members, headers and skipped entries), so that a
// decompression bomb is refused long before it exhausts memory.
constexpr std::uint64_t MAX_EXPANDED_SIZE = 64u * 1024 * 1024;
// A package file holds at most that expansion, compressed or not (compression adds a little).
constexpr std::size_t MAX_PACKAGE_FILE = MAX_EXPANDED_SIZE + 1024 * 1024;
// The longest chain of symbolic links followed to a member.
constexpr std::size_t MAX_LINK_CHAIN = 16;

class PackageArchive {
  public:
    // A tar archive, plain or compressed with gzip, bzip2 or xz, recognised from the content.
    // Throws Failure naming the package (`name`, the file it came from) when the input is no
    // such archive, is damaged, or breaks a size limit; for input of another format the
    // message adds a line on how a single image is flashed.
    static PackageArchive from_memory(std::span<const std::uint8_t> bytes,
                                      const std::string& name = "");
    // Reads the file first (a FIFO without a writer reads as empty, a folder is refused).
    static PackageArchive from_file(const std::string& path);

    // The member's bytes, or null when the archive has no member of that name: a regular file,
    // a hard link to one that came before it, or a symbolic link that leads to one (read from
    // the link's folder, within the archive, through at most MAX_LINK_CHAIN links).
    ImageBytes find(const std::string& name) const;
    bool has(const std::string& name) const;
    // For a symbolic link that leads to no regular member: "a link to 'TARGET', " and why
    // (a folder, outside the package, a loop, not held).
    std::optional<std::string> link_problem(const std::string& name) const;

  private:
    std::map<std::string, ImageBytes> members_;
    std::map<std::string, std::string> link_problems_;

    friend class ArchiveIndexer;
};

}  // namespace updater

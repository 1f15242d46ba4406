#pragma once
// Files the user names on the command line: the inputs the tool reads (packages, images, restore
// files, secrets) and the backups it writes. Each platform implements these in a file of its own;
// nothing above this header asks which platform it runs on.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"

namespace updater::files {

// The path names a folder where a file was expected.
class FolderError : public Failure {
  public:
    using Failure::Failure;
};

// At most `limit` bytes from the start of the input file at `path`: a regular file, a device, a
// pipe or a FIFO. A FIFO that no program writes to reads as empty at once instead of waiting for a
// writer forever; a pipe that has a writer (a shell's process substitution) is read as it comes.
// Throws Failure "Cannot open PATH: <reason>" or "Cannot read PATH: <reason>", and FolderError
// for a folder.
std::vector<std::uint8_t> read_input(const std::string& path, std::size_t limit);

// Replaces the file at `path` with `contents`: written to a temporary file in the same folder,
// flushed, then renamed over the old one, so a failure at any point leaves the old file as it
// was. New files are readable by their owner only (backups hold credentials).
// - A symbolic link stays a link and the file its chain of links ends at is replaced, but a link
//   is followed only where the system's protected-symlinks rule would follow it: the link belongs
//   to the user running the tool or to the owner of its folder, or the folder is not both
//   world-writable and sticky (/tmp is). Otherwise a Failure names the link; nothing is written.
// - An existing file without its owner's write permission is refused (a Failure naming it).
// - Character devices, FIFOs and sockets (/dev/null, /dev/stdout, a pipe) are written into; a
//   block device and a folder are refused.
void replace_file(const std::string& path, std::span<const std::uint8_t> contents);

}  // namespace updater::files

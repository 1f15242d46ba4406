#pragma once
// File access of the backup commands. Backups are replaced atomically: the new contents go to a
// temporary file next to the target, are flushed to disk and only then renamed over it, so a
// failure at any point leaves an older backup of the same name as it was. Backups hold
// credentials (Wi-Fi password, Sigfox keys), so new files are readable by their owner only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace updater::backup {

// Replaces `path` with `contents` (mode 0600); for a symbolic link, the file it points to, keeping
// the link. Character devices, FIFOs and sockets (/dev/null, /dev/stdout, a pipe) are written
// into instead; a block device is refused. Throws Failure with the system's message.
void write_file_replacing(const std::string& path, std::span<const std::uint8_t> contents);

// At most `limit` bytes from the start of the file. Throws Failure with the system's message.
std::vector<std::uint8_t> read_file_prefix(const std::string& path, std::size_t limit);

// The whole file.
std::vector<std::uint8_t> read_whole_file(const std::string& path);

}  // namespace updater::backup

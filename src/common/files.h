#pragma once
// Files the user names on the command line: the inputs the tool reads (packages, images, restore
// files, secrets) and the backups it writes. Each platform implements these in a file of its own;
// nothing above this header asks which platform it runs on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Appends `line` and a line end to the file at `path`, created (readable by all, writable by its
// owner) when missing, in one write to a file opened for appending: lines that several runs, or
// several modules of one run, append to one log stay whole. Throws Failure "Cannot open PATH:
// <reason>" or "Cannot write PATH: <reason>".
void append_line(const std::string& path, std::string_view line);
// Opens the file at `path` for appending (creating it as append_line does) and closes it again,
// writing nothing: to find out before any work whether its lines can be kept. Throws Failure
// "Cannot open PATH: <reason>".
void check_appendable(const std::string& path);

// The tool's own state files (the configuration-block journal), in folders it made itself. Their
// failures carry the system's reason alone ("Permission denied"): the caller says what was
// being saved.
class StateFileError : public Failure {
  public:
    using Failure::Failure;
};

// Makes the folder readable and writable by its owner only. Throws StateFileError.
void make_private_folder(const std::filesystem::path& folder);
// Creates `folder` and every missing folder above it, each readable and writable by its owner
// only from the moment it exists, whatever the process's umask. Folders already there are left
// as they are. Throws StateFileError naming the folder that could not be made.
void create_private_folders(const std::filesystem::path& folder);

// The contents of the state file at `path`; nothing when there is no such file. A folder in its
// place, or a file that cannot be read, throws StateFileError with the reason ("it is a folder,
// not a file", "Permission denied").
std::optional<std::string> read_state_file(const std::filesystem::path& path);

// Writes `contents` into a new file at `path`, readable by its owner only and flushed to disk.
// The file appears whole or not at all, and an existing file is never replaced: returns false,
// having written nothing there, when `path` exists. Throws StateFileError.
bool create_new_file(const std::filesystem::path& path, std::string_view contents);

// Replaces the file at `path` (or creates it) with `contents`, flushed to disk: a reader, or the
// next run after a power cut, sees the old file or the new one, never a part. Throws
// StateFileError.
void replace_state_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace updater::files

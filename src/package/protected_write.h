#pragma once
// The protected write through which a script writes its images: an image aimed at a partition
// is cut to the partition and to the flash, filled with 0xFF to the partition's size, and never
// replaces the configuration block. The decision is a pure plan, so every case can be checked
// without a module; write_script carries the plan out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "programmer/device_programmer.h"

namespace updater {

// One run of bytes in a planned write: a slice of the image, a slice of the configuration
// block, or 0xFF fill.
struct WriteSegment {
    enum class Source { Content, Block, Fill };
    Source source;
    std::size_t from;  // index into the image or the block (unused for fill)
    std::size_t length;

    bool operator==(const WriteSegment&) const = default;
};

struct PlannedWrite {
    std::uint32_t offset = 0;
    std::vector<WriteSegment> segments;
    bool with_file_name = false;  // only the plain and the filled write report the image name

    std::size_t length() const;
    bool operator==(const PlannedWrite&) const = default;
};

// Why a protected write sends nothing at all.
enum class WriteSkip {
    None,          // something is written (or the module holds it already)
    OutsideFlash,  // the target starts at or past the end of the module's flash
    OnlyBlock,     // everything the image would write lies within the configuration block
};

struct WritePlan {
    std::vector<std::string> diagnostics;  // -d lines, in order
    WriteSkip skip = WriteSkip::None;
    bool needs_block = false;            // the configuration block's bytes are part of it
    std::optional<std::string> failure;  // refuse the write with this message
    std::optional<PlannedWrite> write;   // nothing when the write is skipped
    bool plain = false;                  // an overwrite or a bare offset: no protection
};

struct ConfigWindow {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// What write_script does with `content_length` bytes at `offset`. `partition_size` is absent
// for a bare offset; `flash_size` is the module's flash size in bytes.
WritePlan plan_protected_write(std::uint32_t offset, std::size_t content_length, bool overwrite,
                               std::optional<std::uint32_t> partition_size,
                               std::uint32_t flash_size, ConfigWindow window);

// One stream of a write that covers the configuration block's sectors.
struct WritePiece {
    std::uint32_t offset = 0;
    std::size_t length = 0;
    bool block_sector = false;  // lies in the sectors that hold the block

    bool operator==(const WritePiece&) const = default;
};

// Cuts a write at the edges of the sectors that hold the block (the window rounded out to
// whole erase units), so that no stream erases the block's sector along with its neighbours.
std::vector<WritePiece> split_around_block_sector(std::uint32_t offset, std::size_t length,
                                                  ConfigWindow window);

struct ScriptWriteOptions {
    bool overwrite = false;             // an "o" instruction
    std::optional<std::uint32_t> size;  // the target partition's size; absent for an offset
    std::string file_name;
    // Warn when the block read for the write is blank (not when the run erased it itself).
    bool warn_blank_block = true;
};

// Writes `contents` at `offset` as planned. `config_block` is the module's block when the
// caller has it; otherwise it is read from the module when the plan needs it. The window is
// the `config` entry of the run's table at the time of the call. Says why nothing was written,
// if so.
WriteSkip write_script(DeviceProgrammer& prog, std::uint32_t offset,
                       std::span<const std::uint8_t> contents,
                       const std::optional<Bytes>& config_block, const ScriptWriteOptions& options);

}  // namespace updater

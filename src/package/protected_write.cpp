#include "package/protected_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/format.h"
#include "config/block_change.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

using Source = WriteSegment::Source;

void add(PlannedWrite& write, Source source, std::uint64_t from, std::uint64_t length) {
    if (length > 0) {
        write.segments.push_back(
            {source, static_cast<std::size_t>(from), static_cast<std::size_t>(length)});
    }
}

}  // namespace

std::size_t PlannedWrite::length() const {
    std::size_t total = 0;
    for (const auto& segment : segments) {
        total += segment.length;
    }
    return total;
}

WritePlan plan_protected_write(std::uint32_t offset, std::size_t content_length, bool overwrite,
                               std::optional<std::uint32_t> partition_size,
                               std::uint32_t flash_size, ConfigWindow window) {
    WritePlan plan;
    if (overwrite || !partition_size) {
        plan.plain = true;
        plan.write = PlannedWrite{offset, {}, true};
        add(*plan.write, Source::Content, 0, content_length);
        return plan;
    }

    // All arithmetic in 64 bits: offset + length may pass 4 GiB for hostile tables.
    const std::uint64_t start = offset;
    const std::uint64_t size = *partition_size;
    const std::uint64_t flash_end = flash_size;
    const std::uint64_t window_start = window.start;
    const std::uint64_t window_end = window_start + window.size;

    std::uint64_t length = content_length;
    if (length > size) {
        plan.diagnostics.push_back(fmt::format(
            "Truncating this instruction by {} as it finishes outside specified partition size!",
            hr_size(length - size)));
        length = size;
    }
    std::uint64_t finish = start + length;
    if (finish > flash_end) {
        const std::uint64_t cut = std::min(length, finish - flash_end);
        plan.diagnostics.push_back(fmt::format(
            "Truncating this instruction by {} as it finishes outside available flash memory!",
            hr_size(cut)));
        length -= cut;
        finish = start + length;
    }

    if (start >= flash_end) {
        plan.diagnostics.push_back(
            "Ignoring this instruction as it starts outside available flash memory!");
        plan.skip = WriteSkip::OutsideFlash;
        return plan;
    }

    if (start < window_end && finish > window_start) {
        if (start >= window_start && finish <= window_end) {
            plan.diagnostics.push_back(fmt::format(
                "Offset[0x{:X}] until finish_addr[0x{:X}] would only write within the CB! "
                "Skipping...",
                start, finish));
            plan.skip = WriteSkip::OnlyBlock;
            return plan;
        }
        plan.diagnostics.push_back(
            fmt::format("Offset[0x{:X}] + Content[{}] would overwrite CB! It ends at: 0x{:X}",
                        start, hr_size(length), finish));
        plan.needs_block = true;
        if (start == window_start) {
            plan.failure = "I am unable to protect the config block from being overwritten.";
            return plan;
        }
        PlannedWrite write;
        if (start < window_start) {
            // Every byte at its own address, the block's bytes in place of the image's.
            write.offset = offset;
            add(write, Source::Content, 0, window_start - start);
            add(write, Source::Block, 0, window.size);
            if (finish > window_end) {
                add(write, Source::Content, window_end - start, finish - window_end);
            }
        } else {
            // Starts inside the block and runs past it: the write begins at the window with
            // the block's own bytes, so the image's tail still lands at its own addresses.
            write.offset = window.start;
            add(write, Source::Block, 0, window.size);
            add(write, Source::Content, window_end - start, finish - window_end);
        }
        plan.write = std::move(write);
        return plan;
    }

    plan.diagnostics.push_back(fmt::format("Offset[0x{:X}] + Content[{}] finish at: 0x{:X}", start,
                                           hr_size(length), finish));
    PlannedWrite write{offset, {}, true};
    add(write, Source::Content, 0, length);
    // The fill stops where the flash ends, as the content did: a partition that runs past the
    // end would otherwise make the write fail after the cut above had made the image fit.
    const std::uint64_t fill_end = std::min(start + size, flash_end);
    if (fill_end > window_start && start < window_end) {
        // The image ends before the block but its fill would reach into it: the block's bytes
        // take the place of the fill there.
        const std::uint64_t block_end = std::min(fill_end, window_end);
        add(write, Source::Fill, 0, window_start - finish);
        add(write, Source::Block, 0, block_end - window_start);
        add(write, Source::Fill, 0, fill_end - block_end);
        plan.needs_block = true;
    } else {
        add(write, Source::Fill, 0, fill_end - finish);
    }
    plan.write = std::move(write);
    return plan;
}

std::vector<WritePiece> split_around_block_sector(std::uint32_t offset, std::size_t length,
                                                  ConfigWindow window) {
    const std::uint64_t start = offset;
    const std::uint64_t end = start + length;
    const std::uint64_t sector_start = window.start / ERASE_UNIT * ERASE_UNIT;
    const std::uint64_t sector_end =
        (std::uint64_t{window.start} + window.size + ERASE_UNIT - 1) / ERASE_UNIT * ERASE_UNIT;
    std::vector<WritePiece> pieces;
    auto add_piece = [&](std::uint64_t from, std::uint64_t to, bool block_sector) {
        if (from < to) {
            pieces.push_back({static_cast<std::uint32_t>(from), static_cast<std::size_t>(to - from),
                              block_sector});
        }
    };
    if (end <= sector_start || start >= sector_end) {
        add_piece(start, end, false);
        return pieces;
    }
    add_piece(start, sector_start, false);
    add_piece(std::max(start, sector_start), std::min(end, sector_end), true);
    add_piece(sector_end, end, false);
    return pieces;
}

namespace {

// Writes `data` at `offset` in up to three streams: before the block's sectors, the sectors
// themselves, and after them. The stub erases as the data arrives, in 64 KiB blocks where it
// can; a single stream across the block would erase the block's sector long before the block's
// bytes arrive, and a run stopped in between would leave it blank. Split, the sector is erased
// only by its own short write, and not at all when the module already holds its bytes.
void write_around_block_sector(DeviceProgrammer& prog, std::uint32_t offset,
                               std::span<const std::uint8_t> data,
                               std::span<const std::uint8_t> block, bool block_read_now,
                               ConfigWindow window,
                               const DeviceProgrammer::WriteOptions& write_options) {
    for (const auto& piece : split_around_block_sector(offset, data.size(), window)) {
        const auto bytes = data.subspan(piece.offset - offset, piece.length);
        if (piece.block_sector) {
            // A block just read from the module and covering the whole sector is what the
            // sector holds; anything else is compared with the module first.
            const bool same =
                block_read_now && piece.offset == window.start && piece.length == window.size
                    ? std::equal(bytes.begin(), bytes.end(), block.begin(), block.end())
                    : prog.read(piece.offset, static_cast<std::uint32_t>(piece.length)) ==
                          Bytes(bytes.begin(), bytes.end());
            if (same) {
                prog.debug_line(fmt::format(
                    "The configuration block's sector 0x{:X}..0x{:X} already holds its bytes; "
                    "not rewritten",
                    piece.offset, piece.offset + piece.length));
                continue;
            }
        }
        prog.write(piece.offset, bytes, write_options);
    }
}

}  // namespace

WriteSkip write_script(DeviceProgrammer& prog, std::uint32_t offset,
                       std::span<const std::uint8_t> contents,
                       const std::optional<Bytes>& config_block,
                       const ScriptWriteOptions& options) {
    if (options.overwrite || !options.size) {
        DeviceProgrammer::WriteOptions plain;
        plain.file_name = options.file_name;
        prog.write(offset, contents, plain);
        return WriteSkip::None;
    }

    const std::uint32_t flash_size = prog.flash_size();
    const ConfigWindow window{prog.partitions().start("config"), prog.partitions().size("config")};
    const WritePlan plan =
        plan_protected_write(offset, contents.size(), false, options.size, flash_size, window);
    for (const auto& line : plan.diagnostics) {
        prog.debug_line(line);
    }

    Bytes fetched;
    std::span<const std::uint8_t> block;
    if (plan.needs_block) {
        if (config_block) {
            if (config_block->size() != window.size) {
                throw Failure(fmt::format(
                    "The configuration block given has {} bytes; the config partition holds {}",
                    config_block->size(), window.size));
            }
            block = *config_block;
        } else {
            prog.debug_line(
                "I need to read the config block because I didn't receive it as a parameter");
            fetched = prog.read(window.start, window.size);
            block = fetched;
        }
    }
    if (plan.needs_block && options.warn_blank_block) {
        warn_if_block_blank(prog, block);
    }
    if (plan.failure) {
        throw Failure(*plan.failure);
    }
    if (!plan.write) {
        return plan.skip;
    }

    DeviceProgrammer::WriteOptions write_options;
    if (plan.write->with_file_name) {
        write_options.file_name = options.file_name;
    }
    const auto& segments = plan.write->segments;
    if (segments.size() == 1 && segments[0].source == WriteSegment::Source::Content &&
        segments[0].from == 0 && segments[0].length == contents.size()) {
        // The image fills its partition exactly: write it from where it is, without a copy.
        prog.write(plan.write->offset, contents, write_options);
        return WriteSkip::None;
    }
    Bytes data;
    data.reserve(plan.write->length());
    for (const auto& segment : segments) {
        switch (segment.source) {
            case WriteSegment::Source::Content:
                data.insert(data.end(), contents.begin() + segment.from,
                            contents.begin() + segment.from + segment.length);
                break;
            case WriteSegment::Source::Block:
                data.insert(data.end(), block.begin() + segment.from,
                            block.begin() + segment.from + segment.length);
                break;
            case WriteSegment::Source::Fill:
                data.insert(data.end(), segment.length, 0xFF);
                break;
        }
    }
    if (plan.needs_block) {
        write_around_block_sector(prog, plan.write->offset, data, block, !config_block, window,
                                  write_options);
        return WriteSkip::None;
    }
    prog.write(plan.write->offset, data, write_options);
    return WriteSkip::None;
}

}  // namespace updater

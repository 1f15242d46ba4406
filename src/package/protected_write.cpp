#include "package/protected_write.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/format.h"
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
        return plan;
    }

    if (start < window_end && finish > window_start) {
        if (start >= window_start && finish <= window_end) {
            plan.diagnostics.push_back(fmt::format(
                "Offset[0x{:X}] until finish_addr[0x{:X}] would only write within the CB! "
                "Skipping...",
                start, finish));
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

void write_script(DeviceProgrammer& prog, std::uint32_t offset,
                  std::span<const std::uint8_t> contents, const std::optional<Bytes>& config_block,
                  const ScriptWriteOptions& options) {
    if (options.overwrite || !options.size) {
        DeviceProgrammer::WriteOptions plain;
        plain.ui_label = options.ui_label;
        plain.file_name = options.file_name;
        prog.write(offset, contents, plain);
        return;
    }

    const std::string size_text = prog.resolved_flash_size();
    const std::uint32_t flash_size = prog.int_flash_size();
    const ConfigWindow window{PARTITIONS().start("config"), PARTITIONS().size("config")};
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
    if (plan.failure) {
        throw Failure(*plan.failure);
    }
    if (!plan.write) {
        return;
    }

    DeviceProgrammer::WriteOptions write_options;
    write_options.flash_size = size_text;
    write_options.ui_label = options.ui_label;
    if (plan.write->with_file_name) {
        write_options.file_name = options.file_name;
    }
    const auto& segments = plan.write->segments;
    if (segments.size() == 1 && segments[0].source == WriteSegment::Source::Content &&
        segments[0].from == 0 && segments[0].length == contents.size()) {
        // The image fills its partition exactly: write it from where it is, without a copy.
        prog.write(plan.write->offset, contents, write_options);
        return;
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
    prog.write(plan.write->offset, data, write_options);
}

}  // namespace updater

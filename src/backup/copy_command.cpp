// `copy`: a partition (or the whole flash) to a raw image file and back.
#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/command_helpers.h"
#include "backup/damaged_block.h"
#include "common/files.h"
#include "common/format.h"
#include "config/block_change.h"
#include "programmer/partitions.h"

namespace updater::backup {
namespace {

struct Range {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t table_size;  // the entry's size as the table gives it
};

Range find_range(DeviceProgrammer& programmer, const std::string& partition) {
    const PartitionTable& table = programmer.partitions();
    if (!table.contains(partition)) {
        throw InputError(
            fmt::format("Invalid partition {} must be one of: {}", partition, table.names(" ")));
    }
    Range range{table.start(partition), table.size(partition), 0};
    range.table_size = range.length;
    // The table's "all" is the largest module; the module itself knows how much flash it has.
    if (partition == "all") {
        range.length = programmer.flash_size();
    }
    return range;
}

Clock clock_of(const CopyOptions& options) {
    if (options.now) {
        return options.now;
    }
    return [] { return std::chrono::steady_clock::now(); };
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void back_up(DeviceProgrammer& programmer, Console& console, const CopyOptions& options,
             const std::string& file, const Range& range) {
    const Clock now = clock_of(options);
    // An image that holds the block is read under its journal's lock: what the journal says of
    // the block is then judged on these very bytes, with no second read.
    if (covers_journaled_sector(range.start, range.length)) {
        lock_block_journal(programmer);
    }
    programmer.set_baudrate(true);
    auto started = now();
    Bytes data = programmer.read_flash(range.start, range.length);
    double seconds = seconds_between(started, now());
    // Back to the full speed, so a later run that attaches with -c finds the speed it expects.
    programmer.set_baudrate(false);

    // An image that holds the configuration block follows the block's rules, judged on the
    // bytes just read. For `copy`, "-" is a file like any other.
    if (covers_journaled_sector(range.start, data.size())) {
        const std::size_t at = JOURNALED_SECTOR_START - range.start;
        refuse_to_spread_damage(programmer, std::span(data).subspan(at, JOURNALED_SECTOR_SIZE),
                                file, std::nullopt);
    }
    files::replace_file(file, data);
    programmer.reporter().note({NoteKind::Result,
                                "",
                                {{"partition", options.partition},
                                 {"file", file},
                                 {"size", static_cast<std::int64_t>(data.size())}}});

    console.restore();
    if (!console.quiet()) {
        console.println(
            fmt::format("\rRead {} bytes at 0x{:x} in {:.1f} seconds ({:.1f} kbit/s)...",
                        data.size(), range.start, seconds, kbit_per_second(data.size(), seconds)));
        console.println(fmt::format("Partition saved to {}", file));
    }
}

void restore(DeviceProgrammer& programmer, Console& console, const CopyOptions& options,
             const std::string& file, const Range& range) {
    const Clock now = clock_of(options);
    auto started = now();
    Bytes contents = files::read_input(file, range.table_size);
    if (contents.empty()) {
        // It would erase the whole partition: most often a FIFO nobody writes to or a command
        // before a pipe that failed.
        throw InputError(
            fmt::format("Cannot restore from {}: the file is empty; nothing was written", file));
    }
    const std::size_t file_bytes = contents.size();
    // A short image leaves the rest of the partition erased; a longer one (only possible for
    // "all" on a module smaller than the table says) is written whole and the flasher refuses
    // what does not fit.
    if (contents.size() < range.length) {
        contents.resize(range.length, 0xFF);
    }
    // The journal needs the contents, so it comes after the file; its time is not the copy's.
    std::optional<BlockChange> change;
    if (touches_journaled_sector(range.start, contents.size())) {
        // A write the flash refuses never begins: it leaves no entry behind.
        programmer.require_write_fits(range.start, contents.size());
        const auto journal_started = now();
        change = journal_block_change(programmer, [&](std::span<const std::uint8_t> before) {
            return ChangeIntent{"copy -r", sector_after_write(before, range.start, contents),
                                covers_journaled_sector(range.start, contents.size())};
        });
        started += now() - journal_started;
    }

    DeviceProgrammer::WriteOptions write_options;
    write_options.file_name = file;
    programmer.write(range.start, contents, write_options);
    if (change) {
        change->done();
    }
    programmer.reporter().note({NoteKind::Result,
                                "",
                                {{"partition", options.partition},
                                 {"restored_from", file},
                                 {"size", static_cast<std::int64_t>(file_bytes)}}});

    if (!console.quiet()) {
        console.restore();
        double seconds = seconds_between(started, now());
        console.println(fmt::format("Wrote {} from {} in {} ({:.1f} kbit/s)...",
                                    hr_size(file_bytes), file, format_timespan(seconds),
                                    kbit_per_second(file_bytes, seconds)));
    }
}

}  // namespace

void run_copy(DeviceProgrammer& programmer, Console& console, const CopyOptions& options) {
    check_direction(options.restore, options.backup);
    const std::string file =
        options.file ? *options.file : mac_text(programmer) + "-" + options.partition + ".bin";
    const Range range = find_range(programmer, options.partition);
    if (options.restore) {
        restore(programmer, console, options, file, range);
    } else {
        back_up(programmer, console, options, file, range);
    }
}

}  // namespace updater::backup

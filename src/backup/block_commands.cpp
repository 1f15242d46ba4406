// `cb`, `nvs` and `ota`: one fixed partition to a base64 text file and back.
#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/command_helpers.h"
#include "backup/damaged_block.h"
#include "common/encoding.h"
#include "common/files.h"
#include "config/block_change.h"
#include "programmer/partitions.h"

namespace updater::backup {
namespace {

struct BlockKind {
    const char* partition;
    const char* suffix;
    const char* saved;     // followed by the file name
    const char* restored;  // followed by the file name
    const char* restore_command;
};

constexpr BlockKind CONFIG_BLOCK{"config", ".cb", "Config block saved to ",
                                 "Config block restored from ", "cb -r"};
constexpr BlockKind NVS_BLOCK{"nvs", ".nvs", "NVS partition saved to ",
                              "NVS partition restored from ", "nvs -r"};
constexpr BlockKind OTA_BLOCK{"otadata", ".ota", "OTA block saved to ", "OTA block restored from ",
                              "ota -r"};

constexpr const char* STANDARD_OUTPUT = "-";

// The journaled sector is where the table in force keeps the block: it is checked as the
// block, and a damaged one is not spread. Elsewhere the bytes are only checked for a blank.
void check_config_backup(DeviceProgrammer& programmer, std::span<const std::uint8_t> block,
                         const std::string& file) {
    const bool sector_is_block =
        programmer.partitions().start("config") == JOURNALED_SECTOR_START &&
        block.size() == JOURNALED_SECTOR_SIZE;
    if (!sector_is_block) {
        warn_if_block_blank(programmer, block);
        return;
    }
    refuse_to_spread_damage(programmer, block, file, std::string(STANDARD_OUTPUT));
}

void back_up(DeviceProgrammer& programmer, Console& console, const BlockKind& kind,
             const std::string& file) {
    if (&kind == &CONFIG_BLOCK) {
        lock_block_journal(programmer);
    }
    Bytes data = programmer.read(programmer.partitions().start(kind.partition),
                                 programmer.partitions().size(kind.partition));
    if (&kind == &CONFIG_BLOCK) {
        check_config_backup(programmer, data, file);
    }
    std::string text = base64_encode(data) + "\n";
    Note result{NoteKind::Result,
                "",
                {{"partition", std::string(kind.partition)},
                 {"file", file},
                 {"size", static_cast<std::int64_t>(data.size())}}};
    if (file == STANDARD_OUTPUT) {
        // The backup itself is the result (standard output belongs to the events under --json).
        result.fields.push_back({"base64", base64_encode(data)});
        programmer.reporter().note(result);
        // The text is the result itself, so it is printed under -q too. Standard output then
        // carries the backup, typically redirected into a file: the runner sends every other
        // text meant for it (the mode notice, -v lines, the reset line) to standard error.
        console.print_data(text);
        return;
    }
    files::replace_file(file,
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    programmer.reporter().note(result);
    if (!console.quiet()) {
        console.restore();
        console.println(kind.saved + file);
    }
}

// The bytes a restore file holds, checked whole before anything is written: a file that is not
// one-line base64 of at most the range (another alphabet, a stray "=", a cut-off end, a NUL, a
// backup of something larger) would otherwise be written as shifted or cut bytes.
Bytes restore_file_bytes(const PartitionTable& table, const BlockKind& kind,
                         const std::string& file) {
    const std::uint32_t range = table.size(kind.partition);
    // Base64 of the range takes 4 characters for every 3 bytes; wrapping adds line ends and
    // blanks. Four times that is more than any backup of this range holds: reading stops there,
    // so a device or a huge file given by mistake cannot fill memory.
    const std::size_t backup_text = (static_cast<std::size_t>(range) + 2) / 3 * 4 + 1;
    const std::size_t max_text = backup_text * 4 + 4096;
    Bytes raw = files::read_input(file, max_text + 1);
    if (raw.size() > max_text) {
        throw InputError(fmt::format(
            "Cannot restore from {}: the file is far larger than a backup of {} ({} characters "
            "of base64); nothing was written",
            file, kind.partition, backup_text));
    }
    Bytes data;
    try {
        data =
            base64_decode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    } catch (const InputError& e) {
        throw InputError(
            fmt::format("Cannot restore from {}: {}; nothing was written", file, e.what()));
    }
    if (data.empty()) {
        throw InputError(fmt::format(
            "Cannot restore from {}: the file holds no data (no base64 text); nothing was written",
            file));
    }
    if (data.size() > range) {
        throw InputError(fmt::format(
            "Cannot restore from {}: it holds {} bytes, more than {} holds ({} bytes), so it is "
            "no backup of it; nothing was written",
            file, data.size(), kind.partition, range));
    }
    return data;
}

void restore(DeviceProgrammer& programmer, Console& console, const BlockKind& kind,
             const std::string& file) {
    // Only the decoded bytes are written; the flasher keeps the rest of a partly written
    // sector, so a short file changes only its own bytes.
    Bytes data = restore_file_bytes(programmer.partitions(), kind, file);
    const std::uint32_t start = programmer.partitions().start(kind.partition);
    std::optional<BlockChange> change;
    if (touches_journaled_sector(start, data.size())) {
        // A write the flash refuses never begins: it leaves no entry behind.
        programmer.require_write_fits(start, data.size());
        change = journal_block_change(programmer, [&](std::span<const std::uint8_t> before) {
            return ChangeIntent{kind.restore_command, sector_after_write(before, start, data),
                                covers_journaled_sector(start, data.size())};
        });
    }
    programmer.write(start, data);
    if (change) {
        change->done();
    }
    programmer.reporter().note({NoteKind::Result,
                                "",
                                {{"partition", std::string(kind.partition)},
                                 {"restored_from", file},
                                 {"size", static_cast<std::int64_t>(data.size())}}});
    if (!console.quiet()) {
        console.restore();
        console.println(kind.restored + file);
    }
}

void run_block(DeviceProgrammer& programmer, Console& console, const BlockKind& kind,
               const BlockOptions& options) {
    check_direction(options.restore, options.backup);
    const std::string file = options.file ? *options.file : mac_text(programmer) + kind.suffix;
    if (options.restore) {
        restore(programmer, console, kind, file);
    } else {
        back_up(programmer, console, kind, file);
    }
}

}  // namespace

void run_cb(DeviceProgrammer& programmer, Console& console, const BlockOptions& options) {
    run_block(programmer, console, CONFIG_BLOCK, options);
}

void run_nvs(DeviceProgrammer& programmer, Console& console, const BlockOptions& options) {
    run_block(programmer, console, NVS_BLOCK, options);
}

void run_ota(DeviceProgrammer& programmer, Console& console, const BlockOptions& options) {
    run_block(programmer, console, OTA_BLOCK, options);
}

}  // namespace updater::backup

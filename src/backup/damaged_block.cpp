/*
 * Judges the sector a backup has just read and either returns silently, throws to stop the caller
 * before it writes, or warns and lets the write go ahead.
 */
#include "backup/damaged_block.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/errors.h"
#include "config/block_change.h"

namespace updater::backup {
namespace {

// Looks at the name itself without following links, so a dangling link counts as existing. A
// status that cannot be read counts as absent.
bool file_exists(const std::string& file) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(file, error));
}

}  // namespace

void refuse_to_spread_damage(DeviceProgrammer& programmer, std::span<const std::uint8_t> sector,
                             const std::string& file,
                             const std::optional<std::string>& standard_output) {
    const BlockCondition condition = check_block(programmer, sector);
    if (!condition.damaged) {
        return;
    }
    // With "-" as the standard output name, a file called "-" is never looked up; with nullopt,
    // "-" is checked like any other path.
    const bool to_standard_output = standard_output && file == *standard_output;
    if (!to_standard_output && file_exists(file)) {
        throw Failure(
            fmt::format("Not overwriting {}: the configuration block looks damaged (as if {} had "
                        "been cut off). Restore the copy from before first with: {}",
                        file, condition.damaged_by, condition.remedy()));
    }
    const std::string warning = fmt::format(
        "Warning: the backup in {} holds the damaged configuration block, not a good copy",
        to_standard_output ? std::string("standard output") : file);
    programmer.console().eprint(warning);
    programmer.reporter().note({NoteKind::Warning, warning, {{"block", std::string("damaged")}}});
}

}  // namespace updater::backup

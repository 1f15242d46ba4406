#include "package/flash_command.h"

#include <memory>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/printable.h"
#include "common/reporter.h"
#include "package/package_loader.h"
#include "package/script_runner.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

// No flash is larger than 16 MiB: an image is cut to its partition and the flash, and one
// written to a bare offset must fit the flash, so bytes past this are never used. Reading stops
// there, which also keeps an endless file (a device, a pipe) from filling memory.
constexpr std::size_t MAX_IMAGE_READ = 16 * 1024 * 1024 + 1;

// An empty image would fill the whole partition with 0xFF; an empty read is most often a FIFO
// nobody writes to or a command before a pipe that failed. Refused.
Bytes read_image_file(const std::string& path) {
    Bytes image = files::read_input(path, MAX_IMAGE_READ);
    if (image.empty()) {
        throw InputError(fmt::format("Cannot flash {}: the file is empty", path));
    }
    return image;
}

// A single image that sent nothing still ends in success (the module is as it was), but the
// user asked for a write: say so, and how that range is written instead.
void warn_nothing_written(DeviceProgrammer& prog, const SkippedWrite& skipped,
                          const std::string& file) {
    const std::string shown_file = printable(file);
    const std::string target = printable(skipped.target);
    std::string message;
    if (skipped.why == WriteSkip::OnlyBlock) {
        message = fmt::format(
            "Warning: nothing was written: {} lies within the configuration block, which flash "
            "keeps as the module holds it.\nTo write the block from {}, use: updater copy -r -p "
            "config -f {}",
            target, shown_file, shown_file);
    } else {
        message = fmt::format(
            "Warning: nothing was written: {} starts at 0x{:X}, past the end of this module's {} "
            "MB of flash.",
            target, skipped.start, prog.flash_size() / (1024 * 1024));
        // Only where the module's flash holds the file-system area it does have.
        const PartitionEntry* fs = prog.partitions().find("fs");
        const bool fs_on_flash =
            fs != nullptr && std::uint64_t{fs->start} + fs->size <= prog.flash_size();
        if (skipped.target == "fs1" && fs_on_flash) {
            message += fmt::format(
                "\nThe file system of this module is fs; to write it, use: updater flash -f {} "
                "-p fs",
                shown_file);
        }
    }
    prog.console().eprint(message);
    prog.reporter().note({NoteKind::Warning,
                          message,
                          {{"target", skipped.target},
                           {"written", false},
                           {"reason", std::string(skipped.why == WriteSkip::OnlyBlock
                                                      ? "within the configuration block"
                                                      : "outside the flash")}}});
}

}  // namespace

void run_flash_command(DeviceProgrammer& prog, Console& console, const FlashOptions& options) {
    RunOptions run;

    if (options.tar) {
        // What the package alone decides is the package's failure, whatever its type.
        Script script = with_error_class(ErrorClass::Package, [&] {
            return load_tar(std::filesystem::path(*options.tar), prog, options.secureboot);
        });
        run_script(prog, std::move(script), run);
        console.restore();
        if (!console.quiet()) {
            console.println("Flash operation successful.               ");
        }
        return;
    }

    if (!options.file || !options.partition) {
        throw InputError("flash needs a package (-t), or an image file (-f) and a partition (-p)");
    }
    auto image = std::make_shared<const Bytes>(read_image_file(*options.file));
    Script script{Instruction{"w:" + *options.file, *options.partition, std::move(image)}};
    const ScriptOutcome outcome = run_script(prog, std::move(script), run);
    for (const SkippedWrite& skipped : outcome.skipped_writes) {
        warn_nothing_written(prog, skipped, *options.file);
    }
    console.restore();
    if (!console.quiet()) {
        console.println("Flash operation successful.");
    }
}

}  // namespace updater

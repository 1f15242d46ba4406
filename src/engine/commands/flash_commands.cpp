/*
 * Defines the flash command, which installs either a package or a single image. The options are
 * bound, then checked for a usable combination, and serve_flash passes them unchanged to the
 * package library, which does the writing.
 */
#include "engine/commands/flash_commands.h"

#include "common/errors.h"
#include "common/signals.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

void bind_flash(OptionBinder& b, FlashOptions& o) {
    b.text("-t,--tar", o.tar, "perform the upgrade from a tar[.gz] file");
    b.text("-f,--file", o.file, "flash binary file to a single partition");
    b.flag("--secureboot", o.secureboot, "Flash Encrypted binaries if available");
    b.text("-p,--partition", o.partition,
           "The partition to flash (" + builtin_partitions().names(", ") + ")");
}

void check_flash(FlashOptions& o) {
    // A package is enough by itself, while an image needs both of its options: "-f app.bin" alone
    // is refused. With -t given the right-hand side is not evaluated, so a stray -f or -p next to
    // it raises no error here.
    if (!o.tar && (!o.file || !o.partition)) {
        throw InputError(
            "You must either specifiy the tar[.gz] file or both the file and partition to flash");
    }
}

void serve_flash(const FlashOptions& o, const GlobalOptions&, DeviceProgrammer& programmer,
                 Console& console) {
    // Has to come before the run, so that an interrupt during the first write already finds the
    // advice.
    set_interrupt_follow_up(RESUME_AFTER_INTERRUPT);
    run_flash_command(programmer, console, o);
}

}  // namespace

CommandEntry flash_entry() {
    return make_command<FlashOptions>({
        .name = "flash",
        .help = "Write firmware image to flash",
        .bind = bind_flash,
        .check_early = check_flash,
        .progress = [](const FlashOptions&) -> ProgressLook { return {ProgressStyle::Padded}; },
        .run = serve_flash,
        // One package or image for every module; an image per module names itself with {MAC}.
        .several_ports = on_every_module<FlashOptions>,
        .file_name = [](FlashOptions& o) { return &o.file; },
    });
}

}  // namespace updater

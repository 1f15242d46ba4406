#include "package/flash_command.h"

#include <memory>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/files.h"
#include "package/package_loader.h"
#include "package/script_runner.h"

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
    run_script(prog, std::move(script), run);
    console.restore();
    if (!console.quiet()) {
        console.println("Flash operation successful.");
    }
}

}  // namespace updater

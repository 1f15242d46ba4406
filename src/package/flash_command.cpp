#include "package/flash_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "package/package_loader.h"
#include "package/script_runner.h"

namespace updater {
namespace {

// No flash is larger than 16 MiB: an image is cut to its partition and the flash, and one
// written to a bare offset must fit the flash, so bytes past this are never used. Reading stops
// there, which also keeps an endless file (a device, a pipe) from filling memory.
constexpr std::size_t MAX_IMAGE_READ = 16 * 1024 * 1024 + 1;

Bytes read_image_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
    }
    // A read error (a directory opens fine but cannot be read) surfaces from the stream
    // buffer as an exception of its own; report it like any other unreadable file.
    try {
        Bytes bytes(MAX_IMAGE_READ);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        if (!in.bad()) {
            return bytes;
        }
    } catch (const std::ios_base::failure&) {
    }
    throw Failure(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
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

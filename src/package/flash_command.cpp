#include "package/flash_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "common/errors.h"
#include "package/package_loader.h"
#include "package/script_runner.h"

namespace updater {
namespace {

Bytes read_image_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
    }
    // A read error (a directory opens fine but cannot be read) surfaces from the stream
    // buffer as an exception of its own; report it like any other unreadable file.
    try {
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad()) {
            return bytes;
        }
    } catch (const std::ios_base::failure&) {
    }
    throw Failure(fmt::format("Cannot read {}: {}", path, std::strerror(errno)));
}

}  // namespace

void run_flash_command(DeviceProgrammer& prog, Console& console, const FlashOptions& options,
                       bool quiet) {
    RunOptions run;
    if (!quiet) {
        run.progress_fs = options.progress;
    }

    if (options.tar) {
        Script script = load_tar(std::filesystem::path(*options.tar), prog, options.secureboot);
        run_script(prog, std::move(script), run);
        console.restore();
        if (!quiet) {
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
    if (!quiet) {
        console.println("Flash operation successful.");
    }
}

}  // namespace updater

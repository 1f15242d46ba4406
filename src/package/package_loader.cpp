#include "package/package_loader.h"

#include <memory>
#include <string>

#include "package/shared_package_work.h"

namespace updater {

Script load_tar(const PackageArchive& package, DeviceProgrammer& prog, bool secure) {
    return apply_prepared(prepare_package(package, prog.flash_size(), secure), prog);
}

// No file name is passed, so errors from the archive reader speak only of a "firmware package".
Script load_tar(std::span<const std::uint8_t> package, DeviceProgrammer& prog, bool secure) {
    return load_tar(PackageArchive::from_memory(package), prog, secure);
}

Script load_tar(const std::filesystem::path& package, DeviceProgrammer& prog, bool secure) {
    if (SharedPackageWork* shared = prog.shared_work()) {
        // The archive is read before the module is asked for its flash size, as below.
        const std::string path = package.string();
        // The local pointer keeps the archive alive while the next call uses it by reference.
        std::shared_ptr<const PackageArchive> archive = shared->archive(path);
        return apply_prepared(*shared->prepared(path, *archive, prog.flash_size(), secure), prog);
    }
    return load_tar(PackageArchive::from_file(package.string()), prog, secure);
}

}  // namespace updater

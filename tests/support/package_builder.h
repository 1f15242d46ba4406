#pragma once
// Builds firmware packages in memory for tests: a tar archive of the given members, plain or
// compressed, written with libarchive.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

enum class Compression { None, Gzip, Bzip2, Xz };

struct PackageMember {
    enum class Kind { File, Symlink, Hardlink, Directory };

    std::string name;
    std::vector<std::uint8_t> data;
    Kind kind = Kind::File;
    std::string link_target;  // for symlinks and hard links

    static PackageMember text(std::string name, std::string_view content) {
        return {std::move(name),
                std::vector<std::uint8_t>(content.begin(), content.end()),
                Kind::File,
                {}};
    }
    static PackageMember bytes(std::string name, std::vector<std::uint8_t> content) {
        return {std::move(name), std::move(content), Kind::File, {}};
    }
};

std::vector<std::uint8_t> build_package(const std::vector<PackageMember>& members,
                                        Compression compression = Compression::None);

}  // namespace testing_support

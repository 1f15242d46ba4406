/*
 * Implements the test helpers with POSIX calls: environment variables through getenv and setenv,
 * access rights through mode bits, and error wording through strerror. owner_only reads the mode
 * bits back with stat, so it can judge what share_folder, share_file or the umask led to.
 * OpenNewFiles changes the umask of the whole process, so files made outside its folder are
 * affected too.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/test_platform.h"

namespace testing_support {

std::optional<std::string> get_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

::testing::AssertionResult owner_only(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    }
    // Keeps only the nine permission bits, so a sticky or set-group-ID bit does not matter.
    const unsigned mode = info.st_mode & 0777;
    const unsigned wanted = S_ISDIR(info.st_mode) ? 0700 : 0600;
    if (mode == wanted) {
        return ::testing::AssertionSuccess() << path << " has mode 0" << std::oct << mode;
    }
    return ::testing::AssertionFailure()
           << path << " has mode 0" << std::oct << mode << ", not 0" << wanted;
}

void share_folder(const std::filesystem::path& folder) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0) << folder;
}

void share_file(const std::filesystem::path& file) {
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0) << file;
}

OpenNewFiles::OpenNewFiles(const std::filesystem::path&) : saved_(::umask(0)) {}

OpenNewFiles::~OpenNewFiles() {
    ::umask(static_cast<mode_t>(saved_));
}

std::string missing_file_reason() {
    return std::strerror(ENOENT);
}

// POSIX gives ENOENT for a missing folder in the path too, so both texts are equal.
std::string missing_folder_reason() {
    return std::strerror(ENOENT);
}

}  // namespace testing_support

// Random bytes from arc4random_buf (the kernel's generator, never failing on macOS); the browser
// through `open`, in a process of its own that is not waited for.

#include <cstdlib>

#include "common/desktop.h"
#include "common/spawn_detached.h"

namespace updater {

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    ::arc4random_buf(bytes.data(), bytes.size());
    return bytes;
}

bool open_in_browser(const std::filesystem::path& file) {
    // A login over ssh has no desktop of its own to show the page on.
    const char* ssh = std::getenv("SSH_CONNECTION");
    if (ssh != nullptr && *ssh != '\0') {
        return false;
    }
    // The path is no secret: the key inside the file is readable by its owner only.
    return spawn_detached("/usr/bin/open", file.string());
}

}  // namespace updater

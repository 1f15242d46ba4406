// Random bytes from OpenSSL's generator (seeded by the kernel); the browser through xdg-open, in a
// process of its own that is not waited for.

#include <cstdlib>

#include <openssl/rand.h>

#include "common/desktop.h"
#include "common/errors.h"
#include "common/spawn_detached.h"

namespace updater {

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw Failure("The system's random source failed");
    }
    return bytes;
}

bool open_in_browser(const std::filesystem::path& file) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return false;
    }
    // The path is no secret: the key inside the file is readable by its owner only.
    return spawn_detached("xdg-open", file.string());
}

}  // namespace updater

#pragma once
// What a front end that runs in the user's browser needs from the platform: random keys that
// nobody can guess, and opening a local file in the default browser.
#include <cstddef>
#include <filesystem>
#include <vector>

namespace updater {

// `count` bytes from the operating system's random source. Throws Failure when it fails.
std::vector<unsigned char> secure_random_bytes(std::size_t count);

// Opens the file in the user's default browser, without waiting for it. Returns false, having
// started nothing, where there is no desktop to show it on (no graphical session) or no program
// to open it with.
bool open_in_browser(const std::filesystem::path& file);

}  // namespace updater

#pragma once
// Small inputs the end-to-end tests build their runs from: bytes that differ from run to run of
// no test (a seeded generator), and shell words for a command line run through a shell.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace e2e {

// `size` bytes of a seeded generator: the same seed gives the same bytes on every run.
inline std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

// A POSIX shell word for `text`: single quotes, each quote inside written as '\''.
inline std::string shell_word(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace e2e

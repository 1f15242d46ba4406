#pragma once
// Small inputs the end-to-end tests build their runs from: bytes that differ from run to run of
// no test (a seeded generator), shell words for a command line run through a shell, and the
// lines of an output.
#include <cstdint>
#include <random>
#include <sstream>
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

// The lines of a program's output, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace e2e

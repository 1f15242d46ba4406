#include "cli/secret_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/errors.h"

namespace updater {
namespace {

// The first line without "\n" or "\r\n"; a file without any line end is taken whole.
std::string first_line(std::istream& in) {
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace

void load_secret_files(std::span<const SecretOption> secrets, std::istream& standard_input) {
    const char* reads_standard_input = nullptr;
    for (const SecretOption& secret : secrets) {
        const std::optional<std::string>& file = *secret.file;
        if (!file) {
            continue;
        }
        if (*secret.value) {
            throw InputError(fmt::format("Use either {} or {}, not both", secret.value_option,
                                         secret.file_option));
        }
        if (*file == "-") {
            if (reads_standard_input != nullptr) {
                throw InputError(fmt::format("{} and {} cannot both read standard input",
                                             reads_standard_input, secret.file_option));
            }
            reads_standard_input = secret.file_option;
            *secret.value = first_line(standard_input);
            continue;
        }
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
            throw InputError(fmt::format("Cannot read {} {}: {}", secret.file_option, *file,
                                         std::strerror(errno)));
        }
        *secret.value = first_line(in);
    }
}

}  // namespace updater

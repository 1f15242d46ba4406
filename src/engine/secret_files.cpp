#include "engine/secret_files.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/files.h"

namespace updater {
namespace {

// The secret's file as a message names it.
std::string named(const SecretOption& secret, const std::string& file) {
    return file == "-" ? fmt::format("{} - (standard input)", secret.file_option)
                       : fmt::format("{} {}", secret.file_option, file);
}

// The first line without "\n" or "\r\n"; text without any line end is taken whole. `text` holds
// at most MAX_SECRET_LINE + 1 bytes of the source. An empty secret would blank the field with
// status 0 (a failing `pass show | updater wifi --pwd-file -`), so it is refused, as is a first
// line too long to be a secret (/dev/zero, a binary given by mistake).
std::string secret_line(std::string_view text, const SecretOption& secret,
                        const std::string& file) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end;
    if (length > MAX_SECRET_LINE) {
        throw InputError(fmt::format(
            "{}: the first line is longer than {} bytes; the secret is the first line of the file",
            named(secret, file), MAX_SECRET_LINE));
    }
    std::string line(text.substr(0, length));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.empty()) {
        const char* what = !text.empty() ? "the first line is empty"
                           : file == "-" ? "standard input gave nothing"
                                         : "the file is empty";
        throw InputError(
            fmt::format("{}: {}, so there is no secret (it is the first line); to clear the field, "
                        "give {} \"\"",
                        named(secret, file), what, secret.value_option));
    }
    return line;
}

std::string read_secret_file(const SecretOption& secret, const std::string& file) {
    try {
        const auto bytes = files::read_input(file, MAX_SECRET_LINE + 1);
        return secret_line(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), secret,
            file);
    } catch (const files::FolderError&) {
        throw InputError(fmt::format("{}: it is a folder, not a file", named(secret, file)));
    } catch (const InputError&) {
        throw;
    } catch (const Failure& e) {
        // Missing or unreadable: the same failure as every other input file the command line
        // names, with the option it came from.
        throw Failure(fmt::format("{}: {}", secret.file_option, e.what()));
    }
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
            // Up to the first line end: someone typing at a terminal ends with Enter.
            std::string text;
            for (char c; text.size() <= MAX_SECRET_LINE && standard_input.get(c);) {
                text += c;
                if (c == '\n') {
                    break;
                }
            }
            *secret.value = secret_line(text, secret, *file);
            continue;
        }
        *secret.value = read_secret_file(secret, *file);
    }
}

}  // namespace updater

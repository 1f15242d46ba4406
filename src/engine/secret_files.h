#pragma once
// Secrets read from a file or from standard input instead of the command line, where `ps` and the
// shell history would show them: --pwd-file, --token-file, --pubkey-file and --privkey-file.
#include <cstddef>
#include <istream>
#include <optional>
#include <span>
#include <string>

namespace updater {

// A secret's value option and the option naming the file that may hold it instead.
struct SecretOption {
    const char* value_option;
    const char* file_option;
    std::optional<std::string>* value;
    const std::optional<std::string>* file;
};

// The longest first line a secret file may have; at most one byte more is read.
constexpr std::size_t MAX_SECRET_LINE = 4096;

// Fills each secret from its file option when that was given: the first line of the file ("-" for
// standard input) without its line end. InputErrors, naming the option and the file: an empty
// secret (an empty file, an empty first line, standard input that gives nothing, a FIFO nobody
// writes to), a folder, a first line longer than MAX_SECRET_LINE, a secret given both ways, more
// than one option reading standard input. A file that cannot be opened or read is a Failure, as
// for every other input file.
void load_secret_files(std::span<const SecretOption> secrets, std::istream& standard_input);

}  // namespace updater

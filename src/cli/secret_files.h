#pragma once
// Secrets read from a file or from standard input instead of the command line, where `ps` and the
// shell history would show them: --pwd-file, --token-file, --pubkey-file and --privkey-file.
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

// Fills each secret from its file option when that was given: the first line of the file ("-" for
// standard input) without its line end. An unreadable file, a secret given both ways and more
// than one option reading standard input are InputErrors.
void load_secret_files(std::span<const SecretOption> secrets, std::istream& standard_input);

}  // namespace updater

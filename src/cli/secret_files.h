#pragma once
// Secrets read from a file or from standard input instead of the command line, where `ps` and the
// shell history would show them: --pwd-file, --token-file, --pubkey-file and --privkey-file.
#include <istream>

#include "cli/command_line.h"

namespace updater {

// Fills each secret from its file option when that was given: the first line of the file ("-" for
// standard input) without its line end. An unreadable file, a secret given both ways and more
// than one option reading standard input are InputErrors.
void load_secret_files(CommandLine& command_line, std::istream& standard_input);

}  // namespace updater

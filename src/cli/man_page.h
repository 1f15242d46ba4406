#pragma once
// The manual page updater(1), in roff, from the parser's own description of its options and
// commands, so that the page lists what the program accepts and nothing else.
#include <string>
#include <string_view>

#include "cli/arguments.h"

namespace updater {

std::string man_page(const CommandLineDescription& command_line, std::string_view version);

}  // namespace updater

#pragma once
// The checks that run on a parsed command line before any device is touched, in order, and the
// values they fill in from the environment (ESPPORT, ESPBAUD) and from secret files.
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "common/console.h"
#include "engine/command_line.h"

namespace updater {

// Looks up an environment variable; absent when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Environment process_environment();

// The checks of a parsed command line, in order; fills in the port and the speed from the
// environment. The first failing check raises its InputError. Notes (an ESPBAUD that is set
// aside) go to the console's standard error.
void validate_command_line(CommandLine& command_line, const Environment& environment,
                           Console& console);

// validate_command_line, then the chosen command's secret files.
void complete_command_line(CommandLine& command_line, const Environment& environment,
                           Console& console, std::istream& standard_input = std::cin);

}  // namespace updater

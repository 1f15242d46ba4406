#pragma once
// What the command line of a run on several modules says about it before and after the run:
// whether it names several ports, told before the parser runs, and the line that runs the
// command again on the modules that did not succeed.
#include <span>
#include <string>
#include <string_view>

namespace updater {

// True when the arguments name several ports (more than one, or --all-ports), told before the
// parser runs, so that a command line the parser rejects still gets the event form of a run on
// several ports.
bool several_ports_requested(std::span<const std::string> args);

// One argument as a POSIX shell reads it back unchanged: as is when it holds only characters a
// shell leaves alone, otherwise in single quotes.
std::string shell_quote(std::string_view argument);

// The command line that reruns `ports` only: "updater", then `args` (without the program name)
// with every -p/--port, --all-ports and --match removed from the global options and one
// "-p PORT" per port put in front of the command, each argument shell-quoted.
std::string rerun_command_line(std::span<const std::string> args,
                               std::span<const std::string> ports);

}  // namespace updater

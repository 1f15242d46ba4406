#pragma once
// What the command line of a run on several modules says about it before and after the run:
// whether it names several ports, told before the parser runs, and the line that runs the
// command again on the modules that did not succeed.
#include <span>
#include <string>
#include <string_view>

#include "engine/many_ports.h"

namespace updater {

// True when the arguments name several ports (more than one, or --all-ports), told before the
// parser runs, so that a command line the parser rejects still gets the event form of a run on
// several ports.
bool several_ports_requested(std::span<const std::string> args);

// shell_quote, which the engine's summary quotes a record's name with too, is in
// engine/many_ports.h.

// The command line that reruns `ports` only: "updater", then the global options of `args`
// (without the program name) as the parser read them, each on its own ("-qp A,B" gives "-q"),
// less -p/--port, --all-ports and --match, then one "-p PORT" per port, then the command and
// what follows it as given; each argument shell-quoted.
std::string rerun_command_line(std::span<const std::string> args,
                               std::span<const std::string> ports);

}  // namespace updater

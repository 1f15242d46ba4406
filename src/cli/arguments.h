#pragma once
// The command line: the parser with every global option and the commands of the registry, and
// (with the checks of cli/command_line_checks.h) the command line processed into a request.
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli11_binder.h"
#include "cli/command_line_checks.h"
#include "common/console.h"
#include "engine/command_line.h"

namespace updater {

// The parser ended the run itself: help was shown (status 0) or the command line was rejected
// (status 2, usage and error line already on standard error).
struct ParserExit {
    int status;
    std::string error;    // the error line shown for a rejected command line
    std::string command;  // the command the rejected line names, when the parser got that far
};

// Parses `args` (without the program name). Help goes to the console's standard output, parser
// errors to its standard error.
std::variant<CommandLine, ParserExit> parse_command_line(std::span<const std::string> args,
                                                         Console& console);

// One option before the command as the parser reads it, in the order given: its name (the short
// one where it has one, "-p", otherwise the long one, "--json") and the value it took, from the
// same argument ("-pA", "--port=A") or from the next ("-qp A"). An option the parser does not
// know keeps its text as its name.
struct GlobalArgument {
    std::string name;
    std::string long_name;  // "--port"; empty when the option has none
    bool takes_value = false;
    std::optional<std::string> value;  // for a flag only when given with "=" ("--json=false")
};
struct GlobalArguments {
    std::vector<GlobalArgument> options;
    std::size_t command = 0;  // the index of the command in the arguments; their count if none
};

// Reads the arguments before the command by the rules of the parser and its global options
// (clusters of short flags, a value attached or in the next argument), without validating:
// works on a command line the parser rejects too.
GlobalArguments read_global_arguments(std::span<const std::string> args);

// True when the global options (those before the command) hold --json. Looked up before the
// parser runs, so that a command line the parser rejects still ends with an "end" event.
bool json_requested(std::span<const std::string> args);

// parse_command_line, then complete_command_line on what it returned.
std::variant<CommandLine, ParserExit> process_arguments(std::span<const std::string> args,
                                                        const Environment& environment,
                                                        Console& console,
                                                        std::istream& standard_input = std::cin);

// What the parser offers, as its help shows it: for the manual page, so that it lists exactly
// the options the parser accepts.
struct OptionDescription {
    std::vector<std::string> names;  // "-p", "--port"
    // The value's placeholder ("PORT", "[BOOL]" for an optional value); empty for a flag.
    std::string value;
    std::string help;
};
struct CommandDescription {
    std::string name;
    std::string help;
    std::vector<OptionDescription> options;  // without -h, which every command has
};
struct CommandLineDescription {
    std::string description;
    std::vector<OptionDescription> global_options;  // -h and --version included
    std::vector<CommandDescription> commands;       // those the help listing shows, in its order
};
CommandLineDescription describe_command_line();

// The command names in the order the parser registers them (the help listing's order,
// write_remote included although the listing hides it).
std::vector<std::string> registered_commands();

}  // namespace updater

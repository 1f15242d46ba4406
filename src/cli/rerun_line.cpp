/*
 * Reads the global options of a raw argument list to count the ports asked for and to rebuild a
 * command line for chosen ports. Both functions rely on the same reading of the arguments, so
 * grouped short options are seen one by one.
 */
#include "cli/rerun_line.h"

#include "cli/arguments.h"

namespace updater {

bool several_ports_requested(std::span<const std::string> args) {
    std::size_t ports = 0;
    for (const GlobalArgument& option : read_global_arguments(args).options) {
        if (option.name == "--all-ports") {
            return true;
        }
        if (option.name == "-p" && option.value) {
            // Adds up over repeated options, so two -p options with one port each give 2.
            ports += ports_of_value(*option.value).size();
        }
    }
    return ports > 1;
}

std::string rerun_command_line(std::span<const std::string> args,
                               std::span<const std::string> ports) {
    const GlobalArguments read = read_global_arguments(args);
    std::string line = "updater";
    for (const GlobalArgument& option : read.options) {
        if (option.name == "-p" || option.name == "--all-ports" || option.name == "--match") {
            continue;
        }
        if (!option.takes_value && option.value) {
            // A flag given a value keeps it in the one form that carries it.
            line += " " + shell_quote(option.long_name + "=" + *option.value);
            continue;
        }
        line += " " + shell_quote(option.name);
        if (option.value) {
            line += " " + shell_quote(*option.value);
        }
    }
    for (const std::string& port : ports) {
        // Ports go before the command because -p is a global option.
        line += " -p " + shell_quote(port);
    }
    for (std::size_t i = read.command; i < args.size(); ++i) {
        line += " " + shell_quote(args[i]);
    }
    return line;
}

}  // namespace updater

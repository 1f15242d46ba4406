#include "cli/rerun_line.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "engine/many_ports.h"

namespace updater {
namespace {

// Options before the command that take their value in the next argument.
bool takes_value(std::string_view arg) {
    return arg == "-p" || arg == "--port" || arg == "-s" || arg == "--speed" || arg == "--match" ||
           arg == "--jobs" || arg == "--record";
}

}  // namespace

bool several_ports_requested(std::span<const std::string> args) {
    std::size_t ports = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string_view> value;
        if (arg == "--all-ports") {
            return true;
        }
        if ((arg == "-p" || arg == "--port") && i + 1 < args.size()) {
            value = args[++i];
        } else if (arg.starts_with("--port=")) {
            value = std::string_view(arg).substr(7);
        } else if (arg.size() > 2 && arg.starts_with("-p")) {
            value = std::string_view(arg).substr(2);
        } else if (takes_value(arg)) {
            ++i;
        } else if (arg.empty() || arg[0] != '-' || arg == "--") {
            break;  // the command
        }
        if (value) {
            ports += split_port_list(*value).size();
        }
    }
    return ports > 1;
}

std::string shell_quote(std::string_view argument) {
    const bool plain =
        !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return std::isalnum(u) ||
                   std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
        });
    if (plain) {
        return std::string(argument);
    }
    std::string quoted = "'";
    for (char c : argument) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string rerun_command_line(std::span<const std::string> args,
                               std::span<const std::string> ports) {
    std::vector<std::string> kept;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool dropped_with_value = arg == "-p" || arg == "--port" || arg == "--match";
        if (dropped_with_value) {
            ++i;
            continue;
        }
        if (arg == "--all-ports" || arg.starts_with("--port=") || arg.starts_with("--match=") ||
            (arg.starts_with("-p") && arg.size() > 2 && arg[1] == 'p')) {
            continue;
        }
        if (arg.empty() || arg[0] != '-' || arg == "--") {
            break;  // the command: what follows are its own options
        }
        kept.push_back(arg);
        if (takes_value(arg) && i + 1 < args.size()) {
            kept.push_back(args[++i]);
        }
    }
    std::string line = "updater";
    for (const std::string& arg : kept) {
        line += " " + shell_quote(arg);
    }
    for (const std::string& port : ports) {
        line += " -p " + shell_quote(port);
    }
    for (; i < args.size(); ++i) {
        line += " " + shell_quote(args[i]);
    }
    return line;
}

}  // namespace updater

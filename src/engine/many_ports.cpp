#include "engine/many_ports.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.h"
#include "engine/command_registry.h"

namespace updater {
namespace {

std::optional<std::uint16_t> parse_hex16(std::string_view text) {
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

// The value of "NAME=" in a hardware-id text: up to the next blank.
std::optional<std::string_view> hwid_field(std::string_view hwid, std::string_view name) {
    std::size_t at = 0;
    while ((at = hwid.find(name, at)) != std::string_view::npos) {
        if (at == 0 || hwid[at - 1] == ' ') {
            const std::size_t begin = at + name.size();
            const std::size_t end = std::min(hwid.find(' ', begin), hwid.size());
            return hwid.substr(begin, end - begin);
        }
        at += name.size();
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_port_list(std::string_view value) {
    std::vector<std::string> ports;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = value.find(',', begin);
        ports.emplace_back(value.substr(begin, comma - begin));
        if (comma == std::string_view::npos) {
            return ports;
        }
        begin = comma + 1;
    }
}

std::vector<std::string> ports_of_value(const std::string& value) {
    std::error_code error;
    if (value.find(',') != std::string::npos &&
        std::filesystem::symlink_status(value, error).type() !=
            std::filesystem::file_type::not_found &&
        !error) {
        return {value};
    }
    return split_port_list(value);
}

std::string resolved_port(const std::string& port) {
    if (port.find("://") != std::string::npos) {
        return port;
    }
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical(port, error);
    return error ? port : path.string();
}

UsbMatch parse_usb_match(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        const auto vid = parse_hex16(text.substr(0, colon));
        const auto pid = parse_hex16(text.substr(colon + 1));
        if (vid && pid) {
            return {*vid, *pid};
        }
    }
    throw InputError(fmt::format(
        "Invalid --match {}: give the USB identity as VID:PID in hexadecimal, as `updater list` "
        "shows it (e.g. --match 0403:6001)",
        text));
}

std::optional<UsbMatch> usb_identity_of(std::string_view hwid) {
    const auto field = hwid_field(hwid, "VID:PID=");
    if (!field) {
        return std::nullopt;
    }
    const std::size_t colon = field->find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto vid = parse_hex16(field->substr(0, colon));
    const auto pid = parse_hex16(field->substr(colon + 1));
    if (!vid || !pid) {
        return std::nullopt;
    }
    return UsbMatch{*vid, *pid};
}

std::optional<std::string> usb_location_of(std::string_view hwid) {
    const auto field = hwid_field(hwid, "LOCATION=");
    if (!field || field->empty()) {
        return std::nullopt;
    }
    return std::string(*field);
}

std::vector<std::string> matching_ports(std::span<const PortRecord> records,
                                        std::span<const UsbMatch> matches) {
    std::vector<std::string> ports;
    for (const PortRecord& record : records) {
        const auto identity = usb_identity_of(record.hwid);
        if (identity && std::any_of(matches.begin(), matches.end(), [&](const UsbMatch& m) {
                return m.vid == identity->vid && m.pid == identity->pid;
            })) {
            ports.push_back(record.device);
        }
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) {
        std::string wanted;
        for (const UsbMatch& m : matches) {
            wanted += fmt::format("{}{:04X}:{:04X}", wanted.empty() ? "" : ", ", m.vid, m.pid);
        }
        throw InputError(fmt::format(
            "No port matches --match {}: `updater list` shows the ports and their USB identities",
            wanted));
    }
    return ports;
}

void choose_ports(CommandLine& cl, PortEnumerator& enumerator) {
    if (!cl.match.empty() && !cl.all_ports) {
        throw InputError("--match selects the ports of --all-ports: give --all-ports with it");
    }
    if (cl.jobs && *cl.jobs == 0) {
        throw InputError("--jobs must be at least 1");
    }
    if (cl.all_ports) {
        if (!cl.ports.empty()) {
            throw InputError("Give either -p or --all-ports, not both");
        }
        if (cl.match.empty()) {
            throw InputError(
                "--all-ports needs --match VID:PID (repeatable), so that no other device is "
                "touched; `updater list` shows the USB identities of the ports");
        }
        std::vector<UsbMatch> matches;
        for (const std::string& m : cl.match) {
            matches.push_back(parse_usb_match(m));
        }
        cl.ports = matching_ports(enumerator.ports(), matches);
        cl.port.reset();
        return;
    }
    if (cl.ports.size() <= 1) {
        return;
    }
    std::vector<std::string> resolved;
    for (std::size_t i = 0; i < cl.ports.size(); ++i) {
        if (cl.ports[i].empty()) {
            throw InputError("-p names an empty port: give each port once, separated by commas");
        }
        if (std::find(cl.ports.begin(), cl.ports.begin() + static_cast<std::ptrdiff_t>(i),
                      cl.ports[i]) != cl.ports.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw InputError(fmt::format("-p names the port {} twice", cl.ports[i]));
        }
        // Two names of one device (a link and its target, a /dev/serial/by-id name) would
        // have two runs fight over one module.
        resolved.push_back(resolved_port(cl.ports[i]));
        const auto same = std::find(resolved.begin(), resolved.end() - 1, resolved.back());
        if (same != resolved.end() - 1) {
            const std::string& first = cl.ports[static_cast<std::size_t>(same - resolved.begin())];
            throw InputError(
                fmt::format("-p names one port twice: {} and {} are both {}; give each port once",
                            first, cl.ports[i], resolved.back()));
        }
    }
    cl.port.reset();
}

bool several_ports(const CommandLine& cl) {
    return cl.all_ports || cl.ports.size() > 1;
}

std::string port_for_file_name(std::string_view port) {
    std::string name(port);
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '.' && c != '_') {
            c = '_';
        }
    }
    return name;
}

std::string expand_file_name(std::string_view name, std::string_view port,
                             std::optional<std::string_view> mac) {
    std::string out;
    std::size_t at = 0;
    while (at < name.size()) {
        const std::string_view rest = name.substr(at);
        if (rest.starts_with(PORT_PLACEHOLDER)) {
            out += port_for_file_name(port);
            at += PORT_PLACEHOLDER.size();
        } else if (mac && rest.starts_with(MAC_PLACEHOLDER)) {
            out += *mac;
            at += MAC_PLACEHOLDER.size();
        } else {
            out += name[at++];
        }
    }
    return out;
}

void check_several_ports(const CommandLine& cl) {
    const CommandEntry& command = *cl.command;
    if (!command.facts.needs_device) {
        return;
    }
    if (!command.several_ports) {
        throw InputError(
            fmt::format("{} writes what is meant for one module: give one port with -p to run it",
                        command.name));
    }
    const std::string refusal = command.several_ports(cl.options);
    if (!refusal.empty()) {
        throw InputError(refusal);
    }
}

int combined_status(std::span<const int> statuses) {
    int result = 0;
    const auto rank = [](int status) {
        switch (status) {
            case 0:
                return 0;
            case 1:
                return 1;
            case 130:
                return 3;
            default:
                return 2;
        }
    };
    for (int status : statuses) {
        if (rank(status) > rank(result)) {
            result = status;
        }
    }
    return result;
}

RunSummary summarize(std::span<const ModuleEnd> ends) {
    RunSummary summary;
    std::vector<int> statuses;
    for (const ModuleEnd& end : ends) {
        if (end.status == 0) {
            ++summary.counts.ok;
            if (!end.recorded) {
                ++summary.counts.not_recorded;
                summary.not_recorded.push_back(end.port);
                // The record misses it: the run is not a success, but the module is done.
                statuses.push_back(1);
            }
            continue;
        }
        statuses.push_back(end.status);
        if (end.duplicate_mac) {
            ++summary.counts.duplicate_mac;
        } else if (end.status == 130) {
            ++summary.counts.interrupted;
        } else {
            ++summary.counts.failed;
        }
        summary.rerun_ports.push_back(end.port);
    }
    summary.status = combined_status(statuses);
    return summary;
}

std::vector<std::string> summary_lines(const RunSummary& summary,
                                       const std::optional<std::string>& record,
                                       const std::optional<std::string>& rerun) {
    const SummaryCounts& counts = summary.counts;
    std::string line = fmt::format("{} ok, {} failed", counts.ok, counts.failed);
    if (counts.interrupted > 0) {
        line += fmt::format(", {} interrupted", counts.interrupted);
    }
    if (counts.duplicate_mac > 0) {
        line += fmt::format(", {} with a duplicate MAC", counts.duplicate_mac);
    }
    std::vector<std::string> lines = {line};
    if (!summary.not_recorded.empty()) {
        std::string ports;
        for (const std::string& port : summary.not_recorded) {
            ports += (ports.empty() ? "" : ", ") + port;
        }
        lines.push_back(fmt::format("Done but not recorded in {}: {}",
                                    shell_quote(record.value_or("")), ports));
    }
    if (rerun) {
        lines.push_back("To run the command again on those that did not succeed: " + *rerun);
    }
    return lines;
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

}  // namespace updater

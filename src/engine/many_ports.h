#pragma once
// Running one command on several modules at once: which ports, the file names that differ per
// module, what a command line may ask of more than one module, and how the outcomes of the
// modules come together into one exit status. The line that reruns the failed ones is the command
// line's (cli/rerun_line.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command_line.h"
#include "engine/json_events.h"
#include "serial/port_list.h"

namespace updater {

// The ports one -p value names: a comma-separated list. Empty items are kept (the checks
// refuse them with a message naming the option).
std::vector<std::string> split_port_list(std::string_view value);

// The ports one -p value names: the value itself when it names an existing path (a link such as
// "/dev/serial/by-id/usb-A,B-if00" may hold commas), otherwise split_port_list.
std::vector<std::string> ports_of_value(const std::string& value);

// What a port name stands for, to tell two names of one device apart from two devices: the
// path a chain of links ends at ("/dev/serial/by-id/usb-..." gives "/dev/ttyUSB0"); a network
// port, or a name that leads nowhere, is its own text.
std::string resolved_port(const std::string& port);

// A USB identity to look for with --all-ports: vendor and product id.
struct UsbMatch {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
};

// "VID:PID", both as one to four hexadecimal digits in either case ("303a:1001"). Anything else
// is an InputError naming --match.
UsbMatch parse_usb_match(std::string_view text);

// The vendor and product id a port's hardware-id text carries ("USB VID:PID=0403:6001 ..."),
// or nothing for a port that is no USB device.
std::optional<UsbMatch> usb_identity_of(std::string_view hwid);

// The USB location a port's hardware-id text names ("LOCATION=1-1.2"), or nothing.
std::optional<std::string> usb_location_of(std::string_view hwid);

// The listed ports whose USB identity is one of `matches`, in ascending order of name. None is
// an InputError: with --all-ports nothing at all is run then.
std::vector<std::string> matching_ports(std::span<const PortRecord> records,
                                        std::span<const UsbMatch> matches);

// The ports the run is on: the -p values in the order given, or the ports --all-ports matched.
// Validates what only makes sense together (--match with --all-ports, no -p with --all-ports,
// no port twice, also under two names of one device, no empty port, --jobs at least 1). Leaves
// `port` set when there is one port.
void choose_ports(CommandLine& command_line, PortEnumerator& enumerator);

// True when the run is on several modules: more than one port, or --all-ports (whose output
// keeps its form however many modules happen to be plugged in).
bool several_ports(const CommandLine& command_line);

// Placeholders in a file name given with -f.
inline constexpr std::string_view MAC_PLACEHOLDER = "{MAC}";
inline constexpr std::string_view PORT_PLACEHOLDER = "{PORT}";

// `port` made usable inside a file name: every character that is not a letter, a digit, '-',
// '.' or '_' becomes '_' ("/dev/ttyUSB0" gives "_dev_ttyUSB0", "COM3" stays).
std::string port_for_file_name(std::string_view port);

// `name` with every {PORT} replaced by the port made usable in a file name, and every {MAC} by
// `mac` (12 upper-case hexadecimal digits) when it is known; {MAC} stays where it is not.
std::string expand_file_name(std::string_view name, std::string_view port,
                             std::optional<std::string_view> mac);

// Refuses, as an InputError, what a command line cannot ask of several modules at once: a
// command not meant for that, values that identify one device, a file name that would be the
// same for every module. Called once, before any port is opened.
void check_several_ports(const CommandLine& command_line);

// The exit status of a run on several modules: 0 when every module succeeded, otherwise the
// most serious of their statuses, in the order 130 > 2 > 1.
int combined_status(std::span<const int> statuses);

// How one module of several came out.
struct ModuleEnd {
    std::string port;
    int status = 0;
    bool duplicate_mac = false;  // left out: another port reached a module with its MAC first
    bool recorded = true;        // its --record line is written (or none was asked for)
};

// The modules' ends taken together: the counts, the exit status (a module done but not on
// record fails the run), the ports to run again and those done but not recorded.
struct RunSummary {
    SummaryCounts counts;
    int status = 0;
    std::vector<std::string> rerun_ports;
    std::vector<std::string> not_recorded;
};
RunSummary summarize(std::span<const ModuleEnd> ends);

// The summary's lines for standard error: the counts ("2 ok, 1 failed, 1 interrupted"), the
// modules done but not recorded in `record`, and the rerun line when there is one.
std::vector<std::string> summary_lines(const RunSummary& summary,
                                       const std::optional<std::string>& record,
                                       const std::optional<std::string>& rerun);

// One argument as a POSIX shell reads it back unchanged: as is when it holds only characters a
// shell leaves alone, otherwise in single quotes.
std::string shell_quote(std::string_view argument);

}  // namespace updater

/*
 * Matches a port name from the user against the enumerated ports and judges from the matching
 * record's hardware id whether a PIC bridge sits behind it. Lookups and the printed list share one
 * descending order, so where several names match, the one printed first decides. When nothing
 * matches, a hint is sought first in the form of the name and then in the state of the system, and
 * travels with the error. Nothing is cached here: a lookup asks the enumerator again.
 */
#include "serial/port_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/follow_up.h"
#include "serial/port_diagnosis.h"

namespace updater {
namespace {

// Port names compare equal when they differ only in case, in "/dev/tty." against "/dev/cu."
// (macOS lists both names for one device), or in the "\\.\" device prefix Windows accepts
// in front of a COM port's name.
std::string comparable_port_name(std::string name) {
    static constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (name.starts_with(kDevicePrefix)) {
        name.erase(0, kDevicePrefix.size());
    }
    static constexpr std::string_view kTty = "/dev/tty.";
    static constexpr std::string_view kCu = "/dev/cu.";
    // The search resumes behind the replacement, which is one character shorter than what it
    // replaced. With the upper-casing below, "/dev/tty.usb1" becomes "/DEV/CU.USB1", while
    // "/dev/ttyUSB0" has no dot after "tty" and only changes case.
    for (std::size_t pos = name.find(kTty); pos != std::string::npos;
         pos = name.find(kTty, pos + kCu.size())) {
        name.replace(pos, kTty.size(), kCu);
    }
    for (char& c : name) {
        // The detour through unsigned char matters because toupper is undefined for negative
        // values, which a non-ASCII char can have.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

std::vector<PortRecord> sorted_ports(PortEnumerator& enumerator) {
    std::vector<PortRecord> records = enumerator.ports();
    // Names compare as text, so "COM9" comes before "COM10". Stability keeps records with the same
    // name in the enumerator's order.
    std::stable_sort(records.begin(), records.end(),
                     [](const PortRecord& a, const PortRecord& b) { return a.device > b.device; });
    return records;
}

std::optional<PortRecord> listed_port(const std::string& port, PortEnumerator& enumerator) {
    const std::string wanted = comparable_port_name(port);
    for (PortRecord& record : sorted_ports(enumerator)) {
        if (comparable_port_name(record.device) == wanted) {
            // The vector is a temporary owned by this loop, so its record can be moved out instead
            // of copied.
            return std::move(record);
        }
    }
    return std::nullopt;
}

bool check_usbid(const std::string& port, PortEnumerator& enumerator) {
    const std::string wanted = comparable_port_name(port);
    for (const PortRecord& record : sorted_ports(enumerator)) {
        if (comparable_port_name(record.device) != wanted) {
            continue;
        }
        // The first match settles the answer, even if a later record matches too. The id is
        // searched as a case-sensitive substring, so "USB VID:PID=04D8:000A SER=1" matches
        // "04D8:000A".
        return std::any_of(PIC_BOARDS.begin(), PIC_BOARDS.end(), [&](std::string_view board) {
            return record.hwid.find(board) != std::string::npos;
        });
    }
    const std::string message =
        "Invalid serial port " + port + "! Use list command to show valid ports.";
    std::string hint = unlisted_port_hint(port);
    if (hint.empty()) {
        // A known adapter plugged in without a port: the system shows why.
        hint = serial::missing_port_cause(port);
        if (!hint.empty()) {
            // The cause opens a sentence of its own here, whereas posix_port.cpp places it after
            // "Hint:".
            hint[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(hint[0])));
        }
    }
    if (hint.empty()) {
        throw Classified<InputError>(ErrorClass::Port, message);
    }
    throw WithFollowUp<Classified<InputError>>(hint, ErrorClass::Port, message);
}

std::string unlisted_port_hint(const std::string& port) {
    constexpr std::string_view kModes =
        "give --ftdi (a plain USB-serial adapter) or --pic (an expansion board with a PIC bridge) "
        "to choose the mode, since the port's USB identity cannot be read";
    if (port.starts_with("rfc2217://") || port.starts_with("socket://")) {
        return fmt::format("{} is a network port: {}.", port, kModes);
    }
    namespace fs = std::filesystem;
    std::error_code error;
    const bool link = fs::is_symlink(fs::path(port), error);
    fs::path target = link ? fs::canonical(fs::path(port), error) : fs::path(port);
    // A dangling link makes canonical fail; the emptied target is what the link branch below
    // recognises as a missing device.
    if (error) {
        target.clear();
    }
    const std::string device = target.string();
    // Pseudo-terminals are never listed: /dev/pts/N (Unix 98), /dev/ttyp0 and the like (BSD).
    const bool pseudo_terminal = device.starts_with("/dev/pts/") || device.starts_with("/dev/ttyp");
    // Tested before the plain link case, because advising -p with the target would only lead to
    // another unlisted name.
    if (pseudo_terminal) {
        return link ? fmt::format("{} is a link to the pseudo-terminal {}: {}.", port, device,
                                  kModes)
                    : fmt::format("{} is a pseudo-terminal: {}.", port, kModes);
    }
    // The list names devices, never the links to them (/dev/serial/by-id/..., udev rules).
    if (link) {
        return device.empty()
                   ? fmt::format("{} is a link to a device that is not there: check the cable.",
                                 port)
                   : fmt::format("{} is a link to {}: give -p {}, or {}.", port, device, device,
                                 kModes);
    }
    // An empty result sends check_usbid on to ask the system for a cause.
    return {};
}

void list_usbid(PortEnumerator& enumerator, Console& console, Reporter& reporter) {
    for (const PortRecord& record : sorted_ports(enumerator)) {
        reporter.note({NoteKind::Result,
                       "",
                       {{"device", record.device},
                        {"description", record.description},
                        {"hwid", record.hwid}}});
        console.println(
            fmt::format("{}  [{}] [{}]", record.device, record.description, record.hwid));
    }
}

}  // namespace updater

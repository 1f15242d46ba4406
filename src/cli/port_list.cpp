/*
 * Matches port names against the ports an enumerator reports and tells from a port's hardware id
 * which kind of board it is. Both the check and the listing go through the same sorted snapshot,
 * and each call enumerates afresh. Names are normalised for comparison only; output shows them as
 * enumerated.
 */
#include "cli/port_list.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"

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
    // The search resumes after the text just inserted, so every occurrence is rewritten and the
    // loop ends. It must run before the upper-casing below, because the pattern is lower case.
    for (std::size_t pos = name.find(kTty); pos != std::string::npos;
         pos = name.find(kTty, pos + kCu.size())) {
        name.replace(pos, kTty.size(), kCu);
    }
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

std::vector<PortRecord> sorted_ports(PortEnumerator& enumerator) {
    std::vector<PortRecord> records = enumerator.ports();
    // Descending by character, not by number: COM9 comes before COM10 because '9' is greater than
    // '1'.
    std::stable_sort(records.begin(), records.end(),
                     [](const PortRecord& a, const PortRecord& b) { return a.device > b.device; });
    return records;
}

bool check_usbid(const std::string& port, PortEnumerator& enumerator) {
    const std::string wanted = comparable_port_name(port);
    for (const PortRecord& record : sorted_ports(enumerator)) {
        if (comparable_port_name(record.device) != wanted) {
            continue;
        }
        // The first record with an equal name decides; later ones are not looked at. A listed port
        // whose hwid contains no PIC_BOARDS entry gives false, while an unlisted port throws.
        return std::any_of(PIC_BOARDS.begin(), PIC_BOARDS.end(), [&](std::string_view board) {
            return record.hwid.find(board) != std::string::npos;
        });
    }
    throw Classified<InputError>(ErrorClass::Port, "Invalid serial port " + port +
                                                       "! Use list command to show valid ports.");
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

#include "cli/port_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <libserialport.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/follow_up.h"

namespace updater {
namespace {

std::string text_or_na(const char* text) {
    return (text != nullptr && *text != '\0') ? std::string(text) : std::string("n/a");
}

std::string usb_hwid(sp_port* port) {
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) {
        return "n/a";
    }
    std::string hwid = fmt::format("USB VID:PID={:04X}:{:04X}", vid, pid);
    const char* serial = sp_get_port_usb_serial(port);
    if (serial != nullptr && *serial != '\0') {
        hwid += fmt::format(" SER={}", serial);
    }
    int bus = 0;
    int address = 0;
    if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
        hwid += fmt::format(" LOCATION={}-{}", bus, address);
    }
    return hwid;
}

// Port names compare equal when they differ only in case or in "/dev/tty." against "/dev/cu."
// (macOS lists both names for one device).
std::string comparable_port_name(std::string name) {
    static constexpr std::string_view kTty = "/dev/tty.";
    static constexpr std::string_view kCu = "/dev/cu.";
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

std::vector<PortRecord> SystemPortEnumerator::ports() {
    sp_port** raw = nullptr;
    if (sp_list_ports(&raw) != SP_OK) {
        throw Failure("Cannot list the serial ports of this computer");
    }
    std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> list(raw, &sp_free_port_list);
    std::vector<PortRecord> records;
    for (sp_port** port = list.get(); *port != nullptr; ++port) {
        PortRecord record;
        record.device = sp_get_port_name(*port);
        record.description = text_or_na(sp_get_port_description(*port));
        record.hwid = sp_get_port_transport(*port) == SP_TRANSPORT_USB ? usb_hwid(*port) : "n/a";
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<PortRecord> sorted_ports(PortEnumerator& enumerator) {
    std::vector<PortRecord> records = enumerator.ports();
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
        return std::any_of(PIC_BOARDS.begin(), PIC_BOARDS.end(), [&](std::string_view board) {
            return record.hwid.find(board) != std::string::npos;
        });
    }
    const std::string message =
        "Invalid serial port " + port + "! Use list command to show valid ports.";
    const std::string hint = unlisted_port_hint(port);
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
    if (error) {
        target.clear();
    }
    const std::string device = target.string();
    // Pseudo-terminals are never listed: /dev/pts/N (Unix 98), /dev/ttyp0 and the like (BSD).
    const bool pseudo_terminal = device.starts_with("/dev/pts/") || device.starts_with("/dev/ttyp");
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

#include "serial/usb_identity.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace updater {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// "<prefix><digits>" with exactly `width` digits in `base`, the prefix in any case.
std::optional<unsigned> tagged_number(std::string_view token, std::string_view prefix,
                                      std::size_t width, int base) {
    if (token.size() != prefix.size() + width || upper(token.substr(0, prefix.size())) != prefix) {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* first = token.data() + prefix.size();
    const char* last = token.data() + token.size();
    auto [end, ec] = std::from_chars(first, last, value, base);
    if (ec != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

// "USBROOT(0)" with name "USBROOT" -> 0.
std::optional<unsigned> path_node(std::string_view node, std::string_view name) {
    if (node.size() < name.size() + 3 || upper(node.substr(0, name.size())) != name ||
        node[name.size()] != '(' || node.back() != ')') {
        return std::nullopt;
    }
    return tagged_number(node.substr(0, node.size() - 1), std::string(name) + "(",
                         node.size() - name.size() - 2, 10);
}

}  // namespace

std::string usb_hwid(std::uint16_t vid, std::uint16_t pid, std::string_view serial,
                     std::string_view location) {
    std::string hwid = fmt::format("USB VID:PID={:04X}:{:04X}", vid, pid);
    if (!serial.empty()) {
        hwid += fmt::format(" SER={}", serial);
    }
    if (!location.empty()) {
        hwid += fmt::format(" LOCATION={}", location);
    }
    return hwid;
}

std::optional<UsbIdentity> parse_windows_device_id(std::string_view id) {
    std::vector<std::string_view> parts = split(id, "\\");
    if (parts.size() < 2) {
        return std::nullopt;
    }
    const std::string bus = upper(parts[0]);
    std::optional<unsigned> vid;
    std::optional<unsigned> pid;
    UsbIdentity identity;
    for (std::string_view token : split(parts[1], "&+")) {
        if (auto v = tagged_number(token, "VID_", 4, 16)) {
            vid = v;
        } else if (auto p = tagged_number(token, "PID_", 4, 16)) {
            pid = p;
        } else if (auto mi = tagged_number(token, "MI_", 2, 16)) {
            identity.interface = mi;
        }
    }
    if (!vid || !pid) {
        return std::nullopt;
    }
    identity.vid = static_cast<std::uint16_t>(*vid);
    identity.pid = static_cast<std::uint16_t>(*pid);
    if (bus == "FTDIBUS") {
        // FTDI's driver names the port "VID_0403+PID_6001+<serial><channel letter>".
        std::vector<std::string_view> fields = split(parts[1], "+");
        if (fields.size() >= 3 && !fields[2].empty()) {
            std::string_view serial = fields[2];
            if (serial.size() > 1 && serial.back() >= 'A' && serial.back() <= 'D') {
                serial.remove_suffix(1);
            }
            identity.serial = std::string(serial);
        }
    } else if (bus == "USB" && !identity.interface && parts.size() >= 3 && !parts[2].empty() &&
               parts[2].find('&') == std::string_view::npos) {
        // Windows makes up an instance id with '&' in it for a device without a serial number;
        // a function of a composite device carries the parent's id, not a serial.
        identity.serial = std::string(parts[2]);
    }
    return identity;
}

std::string windows_usb_location(std::string_view location_path) {
    std::optional<unsigned> root;
    std::vector<unsigned> ports;
    std::optional<unsigned> interface;
    for (std::string_view node : split(location_path, "#")) {
        if (auto r = path_node(node, "USBROOT")) {
            root = r;
            ports.clear();
        } else if (auto p = path_node(node, "USB"); p && root) {
            ports.push_back(*p);
        } else if (auto mi = path_node(node, "USBMI"); mi && root) {
            interface = mi;
        }
    }
    if (!root || ports.empty()) {
        return "";
    }
    std::string location = fmt::format("{}-{}", *root, ports.front());
    for (std::size_t i = 1; i < ports.size(); ++i) {
        location += fmt::format(".{}", ports[i]);
    }
    if (interface) {
        location += fmt::format(":x.{}", *interface);
    }
    return location;
}

PortRecord windows_port_record(const WindowsPortStrings& strings) {
    PortRecord record;
    record.device = strings.port_name;
    record.description = !strings.friendly_name.empty()        ? strings.friendly_name
                         : !strings.device_description.empty() ? strings.device_description
                                                               : "n/a";
    std::optional<UsbIdentity> identity = parse_windows_device_id(strings.instance_id);
    if (!identity) {
        identity = parse_windows_device_id(strings.hardware_id);
    }
    if (!identity) {
        record.hwid = "n/a";
        return record;
    }
    // The USB device itself holds the serial number: the parent of a composite device's
    // function, or of the port FTDI's bus driver makes.
    if (auto parent = parse_windows_device_id(strings.parent_instance_id);
        parent && parent->vid == identity->vid && parent->pid == identity->pid &&
        !parent->serial.empty()) {
        identity->serial = parent->serial;
    }
    record.hwid = usb_hwid(identity->vid, identity->pid, identity->serial,
                           windows_usb_location(strings.location_path));
    return record;
}

void add_unlisted_ports(std::vector<PortRecord>& records, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.empty()) {
            continue;
        }
        bool known = std::any_of(records.begin(), records.end(), [&](const PortRecord& r) {
            return upper(r.device) == upper(name);
        });
        if (!known) {
            records.push_back({name, "n/a", "n/a"});
        }
    }
}

}  // namespace updater

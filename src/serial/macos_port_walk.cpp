#include "serial/macos_port_walk.h"

#include <fmt/format.h>

#include "serial/usb_identity.h"

namespace updater::macos {
namespace {

// Deeper than any real chain from a serial client up to its USB device; a registry that loops
// stops the walk instead of the program.
constexpr int MAX_DEPTH = 32;

constexpr std::string_view USB_DEVICE_CLASSES[] = {"IOUSBHostDevice", "IOUSBDevice"};
constexpr std::string_view USB_INTERFACE_CLASSES[] = {"IOUSBHostInterface", "IOUSBInterface"};

bool conforms_to_any(Registry& registry, RegistryEntry entry, auto& classes) {
    for (std::string_view name : classes) {
        if (registry.conforms_to(entry, name)) {
            return true;
        }
    }
    return false;
}

struct UsbFound {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;
    std::string location;
    std::string product;
};

// The vendor and product ids of a USB entry, when it has both and they fit 16 bits.
std::optional<UsbFound> usb_ids(Registry& registry, RegistryEntry entry) {
    const auto vid = registry.number(entry, "idVendor");
    const auto pid = registry.number(entry, "idProduct");
    if (!vid || !pid || *vid < 0 || *vid > 0xffff || *pid < 0 || *pid > 0xffff) {
        return std::nullopt;
    }
    UsbFound found;
    found.vid = static_cast<std::uint16_t>(*vid);
    found.pid = static_cast<std::uint16_t>(*pid);
    return found;
}

std::optional<UsbFound> usb_above(Registry& registry, RegistryEntry client) {
    std::optional<UsbFound> interface;
    std::optional<RegistryEntry> entry = registry.parent(client);
    for (int depth = 0; entry && depth < MAX_DEPTH; ++depth, entry = registry.parent(*entry)) {
        if (conforms_to_any(registry, *entry, USB_DEVICE_CLASSES)) {
            if (auto found = usb_ids(registry, *entry)) {
                found->serial = registry.text(*entry, "USB Serial Number").value_or("");
                if (const auto location = registry.number(*entry, "locationID")) {
                    found->location = usb_location(static_cast<std::uint32_t>(*location));
                }
                found->product = registry.text(*entry, "USB Product Name").value_or("");
                return found;
            }
        }
        if (!interface && conforms_to_any(registry, *entry, USB_INTERFACE_CLASSES)) {
            interface = usb_ids(registry, *entry);
        }
    }
    return interface;
}

}  // namespace

std::string usb_location(std::uint32_t location_id) {
    std::string location = std::to_string(location_id >> 24);
    char separator = '-';
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned port = (location_id >> shift) & 0xf;
        if (port == 0) {
            break;
        }
        location += separator;
        location += std::to_string(port);
        separator = '.';
    }
    return location;
}

std::vector<PortRecord> list_ports(Registry& registry) {
    std::vector<PortRecord> records;
    for (RegistryEntry client : registry.serial_clients()) {
        // Dial-in devices (/dev/tty.*) wait for a carrier when opened: only call-out ones are
        // listed, and a client without one is no port to use.
        const auto callout = registry.text(client, "IOCalloutDevice");
        if (!callout || callout->empty()) {
            continue;
        }
        PortRecord record{*callout, "n/a", "n/a"};
        if (const auto usb = usb_above(registry, client)) {
            record.hwid = usb_hwid(usb->vid, usb->pid, usb->serial, usb->location);
            if (!usb->product.empty()) {
                record.description = usb->product;
            }
        }
        if (record.description == "n/a") {
            record.description = registry.text(client, "IOTTYDevice").value_or("n/a");
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace updater::macos

#pragma once
// The serial ports of a Mac as its I/O registry describes them. The few registry calls the walk
// needs sit behind an interface: IOKit on a Mac (macos_iokit.cpp), a fake in the tests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/port_list.h"

namespace updater::macos {

// An entry of the registry (an io_object_t on a Mac).
using RegistryEntry = std::uint32_t;

class Registry {
  public:
    virtual ~Registry() = default;
    // The services of class IOSerialBSDClient: one per serial port.
    virtual std::vector<RegistryEntry> serial_clients() = 0;
    virtual std::optional<std::string> text(RegistryEntry entry, std::string_view key) = 0;
    virtual std::optional<std::int64_t> number(RegistryEntry entry, std::string_view key) = 0;
    // The parent in the IOService plane; nothing at the root.
    virtual std::optional<RegistryEntry> parent(RegistryEntry entry) = 0;
    // Whether the entry is of the class or a subclass of it.
    virtual bool conforms_to(RegistryEntry entry, std::string_view class_name) = 0;
};

// The registry of this Mac, with IOKit and CoreFoundation loaded at run time. Throws Failure
// when they cannot be loaded.
std::unique_ptr<Registry> system_registry();

// macOS's locationID (bus in the top byte, then one hub port a nibble) as "<bus>-<port>.<port>",
// the form the Linux list gives: 0x14210000 -> "20-2.1".
std::string usb_location(std::uint32_t location_id);

// The listing: call-out devices (/dev/cu.*) only, each with the USB identity of the USB device
// (IOUSBHostDevice, IOUSBDevice before Apple Silicon) above it, or of the USB interface above it
// when no device carries one.
std::vector<PortRecord> list_ports(Registry& registry);

}  // namespace updater::macos

#pragma once
// USB identities of serial ports as the systems describe them, turned into the one hardware-id
// text the port list shows ("USB VID:PID=04D8:000A SER=... LOCATION=..."). Pure text work, so
// that the Windows forms can be checked anywhere on strings recorded from real machines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/port_list.h"

namespace updater {

struct UsbIdentity {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::string serial;                 // empty when the device has none (or it is not known)
    std::optional<unsigned> interface;  // the MI_nn of one function of a composite device
};

// "USB VID:PID=04D8:000A", then " SER=<serial>" and " LOCATION=<location>" when known.
std::string usb_hwid(std::uint16_t vid, std::uint16_t pid, std::string_view serial,
                     std::string_view location);

// A Windows device instance id or hardware id: "USB\VID_04D8&PID_000A\<serial>",
// "USB\VID_10C4&PID_EA60&MI_00\6&2D5C2B8&0&0000", "FTDIBUS\VID_0403+PID_6001+<serial>A\0000",
// "FTDIBUS\COMPORT&VID_0403&PID_6001", ... Nothing for ids without a vendor and product id
// ("ACPI\PNP0501\1", "BTHENUM\...").
std::optional<UsbIdentity> parse_windows_device_id(std::string_view id);

// A device's first location path ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(0)")
// as "<root>-<port>.<port>" (":x.<interface>" for a function of a composite device); empty
// when the path does not run through a USB root hub.
std::string windows_usb_location(std::string_view location_path);

// What SetupAPI says about one COM port.
struct WindowsPortStrings {
    std::string port_name;           // the device key's PortName: "COM5"
    std::string friendly_name;       // SPDRP_FRIENDLYNAME: "USB Serial Device (COM5)"
    std::string device_description;  // SPDRP_DEVICEDESC
    std::string hardware_id;         // the first SPDRP_HARDWAREID
    std::string instance_id;         // the device instance id
    std::string parent_instance_id;  // the parent's (the composite USB device of a function)
    std::string location_path;       // the first SPDRP_LOCATION_PATHS
};

// The port record for those strings, as the Linux enumeration gives it for the same device.
PortRecord windows_port_record(const WindowsPortStrings& strings);

// Appends the ports named in the registry's SERIALCOMM list that the device enumeration did
// not find (ports of drivers outside the Ports class, ports under wine): name only.
void add_unlisted_ports(std::vector<PortRecord>& records, const std::vector<std::string>& names);

}  // namespace updater

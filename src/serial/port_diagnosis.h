#pragma once
// Why a local serial port will not open, or why nothing answers on it, as far as this computer
// shows: the adapter chips modules sit behind, the programs that usually hold a port, and the
// texts for what the system shows. The texts are hints: a clause that follows "Hint: " or a line
// of its own after an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serial {

// A USB-serial chip of module boards and adapters, by its USB identity.
struct UsbSerialChip {
    std::uint16_t vid;
    std::uint16_t pid;
    std::string_view name;            // "CH340/CH341"
    std::string_view linux_driver;    // the kernel module that makes its tty
    std::string_view windows_driver;  // the driver that gives it a COM port
};

// The chip's name with its article: "a CH340/CH341", "an FT232R".
std::string with_article(const UsbSerialChip& chip);

// The chip with this identity, or nothing for one not known here.
std::optional<UsbSerialChip> known_usb_serial_chip(std::uint16_t vid, std::uint16_t pid);

// Named when the program that holds a port cannot be seen.
inline constexpr std::string_view USUAL_PORT_HOLDERS =
    "ModemManager, a serial monitor (screen, minicom, an IDE's monitor) or another flasher";

// What this computer shows about a local port that is not there: a known USB-serial chip
// plugged in without a port (Linux: no tty; Windows: no COM port) and why. Empty when it shows
// nothing beyond the port's absence, or when the port is there. One definition per platform.
std::string missing_port_cause(const std::string& port);

// The programs other than this one that have the local port open, as a sentence ("Another
// program has ... open: ..."); empty when none can be seen. One definition per platform.
std::string other_holders_of(const std::string& port);

// --- Windows: devices without a COM port --------------------------------------------------

// What the device manager says about one present USB device.
struct WindowsUsbDevice {
    std::string hardware_id;    // the first hardware id: "USB\VID_1A86&PID_7523&REV_0264"
    bool has_com_port = false;  // it or one of its children has a PortName
    unsigned problem_code = 0;  // the configuration manager's problem code, 0 when none
};

// The configuration manager's problem codes read here (cfgmgr32.h's CM_PROB_*).
inline constexpr unsigned WINDOWS_PROBLEM_NOT_CONFIGURED = 1;
inline constexpr unsigned WINDOWS_PROBLEM_REINSTALL = 18;
inline constexpr unsigned WINDOWS_PROBLEM_DISABLED = 22;
inline constexpr unsigned WINDOWS_PROBLEM_FAILED_INSTALL = 28;

// The vendor and product of a hardware or instance id ("USB\VID_0403&PID_6001\A50285BI",
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"); nothing for ids without both.
std::optional<std::pair<std::uint16_t, std::uint16_t>> windows_vid_pid(std::string_view id);

// The hint for the first known USB-serial chip among `devices` that has no COM port: which
// driver it needs (or that it is disabled). Empty when every known chip has its port.
std::string windows_adapter_without_port(const std::vector<WindowsUsbDevice>& devices);

}  // namespace serial

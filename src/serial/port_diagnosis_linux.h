#pragma once
// What Linux shows about a serial port that will not open or on which nothing answers: the
// processes that have it open (their file-descriptor links under /proc), USB-serial chips that
// are plugged in without a tty (sysfs), the braille display service brltty that takes such
// chips, and the device's group. /proc, /sys and the udev rules are read below a root folder,
// so that tests can hand in fake trees of them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serial/port_diagnosis.h"

namespace serial::linux_host {

// The device a port name leads to, links such as /dev/serial/by-id/... resolved: /proc shows the
// device itself. The name as given when it leads nowhere.
std::string resolved_device(const std::string& port);

struct PortHolder {
    int pid = 0;
    std::string program;  // the process's name: "ModemManager", "screen"
};

struct HolderScan {
    std::vector<PortHolder> holders;          // processes with the device open
    std::optional<PortHolder> modem_manager;  // ModemManager, when it runs
};

// The processes under `root`/proc other than `self` with a descriptor open on `device` (the
// path their fd links read, "/dev/ttyUSB0"). Processes whose descriptors this user may not
// read are left out: they cannot be told apart from ones that do not hold the device. So is
// the far end of a pseudo-terminal (the process holding its master, such as a virtual module):
// it keeps its own side open and is no rival for the replies.
HolderScan scan_holders(const std::filesystem::path& root, const std::string& device, int self);

// The clause after "the port is busy. Hint: ".
std::string busy_hint(const HolderScan& scan);

// The line after a connection failure on `device` while other programs have it open; empty
// when no holder is seen.
std::string other_holders_line(const HolderScan& scan, const std::string& device);

// A known USB-serial chip in sysfs none of whose interfaces has a tty.
struct ChipWithoutTty {
    UsbSerialChip chip;
    std::string location;                  // the USB port path: "1-1.2"
    std::string interface_driver;          // bound to its first interface; empty for none
    std::optional<PortHolder> claimed_by;  // a process holding its /dev/bus/usb node
};

std::vector<ChipWithoutTty> chips_without_tty(const std::filesystem::path& root, int self);

// The braille display service, which claims some USB-serial chips for braille displays.
struct BrlttyFacts {
    std::optional<PortHolder> running;
    std::string rule;  // the udev rule in force ("/usr/lib/udev/rules.d/85-brltty.rules")
    bool rule_names_chip = false;  // that rule matches the chip's vendor and product
};

BrlttyFacts brltty_facts(const std::filesystem::path& root, const UsbSerialChip& chip);

// The clause after "no such device. Hint: " for a chip without a tty.
std::string no_tty_hint(const ChipWithoutTty& chip, const BrlttyFacts& brltty);

// The clause for the first chip without a tty, with brltty's facts for it; empty when every
// known chip has its tty.
std::string no_tty_cause(const std::filesystem::path& root, int self);

// Who may open a device and who this process is.
struct DeviceAccess {
    std::string device;
    std::string owner;
    std::string group;                // the device's group, by name where it has one
    bool system_group = false;        // gid 0: no group to join
    unsigned mode = 0;                // the permission bits
    std::string user;                 // this process's login name; empty when it has none
    bool member_by_database = false;  // the group database lists the user in the group
    bool member_now = false;          // this process has the group
};

// Nothing when the device cannot be looked at.
std::optional<DeviceAccess> device_access(const std::string& device);

// The clause after "permission denied. Hint: ".
std::string permission_hint(const DeviceAccess& access);

}  // namespace serial::linux_host

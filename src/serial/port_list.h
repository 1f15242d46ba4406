#pragma once
// The serial ports of this computer: listing them, and telling from a port's USB identity
// whether the module sits behind a PIC bridge.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/reporter.h"

namespace updater {

// USB identities (vendor:product, upper-case hexadecimal) of the expansion boards whose USB
// bridge is a PIC microcontroller. The only place these ids are named.
inline constexpr std::array<std::string_view, 5> PIC_BOARDS = {
    "04D8:000A", "04D8:EF98", "04D8:EF99", "04D8:EF9A", "04D8:EF9B"};

// One port as the enumeration delivers it.
struct PortRecord {
    std::string device;       // the name a user passes with -p
    std::string description;  // "n/a" when the system gives none
    std::string hwid;         // "USB VID:PID=04D8:000A SER=... LOCATION=..." for USB ports
};

// Serial-port enumeration; tests hand in a fixed list.
class PortEnumerator {
  public:
    virtual ~PortEnumerator() = default;
    virtual std::vector<PortRecord> ports() = 0;
};

// The ports of this computer: libserialport on Linux (it does not list pseudo-terminals),
// SetupAPI and the SERIALCOMM registry list on Windows.
class SystemPortEnumerator : public PortEnumerator {
  public:
    std::vector<PortRecord> ports() override;
};

// The ports sorted in descending order of device name.
std::vector<PortRecord> sorted_ports(PortEnumerator& enumerator);

// True when the port's USB identity is one of PIC_BOARDS. The first port, in descending name
// order, whose name matches (case-insensitive, "/dev/tty." and "/dev/cu." alike) decides.
// A port not listed is the InputError "Invalid serial port <port>! Use list command to show
// valid ports.".
bool check_usbid(const std::string& port, PortEnumerator& enumerator);

// The line that follows the message about a port the list does not show, where the port is
// one whose USB identity the list can never give: a network port (rfc2217://, socket://), a
// pseudo-terminal or a link to one, or a link such as /dev/serial/by-id/... (named with the
// device it points to). Empty for any other port.
std::string unlisted_port_hint(const std::string& port);

// The record of a port as the enumeration lists it (name compared as check_usbid compares it),
// or nothing when it is not listed.
std::optional<PortRecord> listed_port(const std::string& port, PortEnumerator& enumerator);

// One line per port on standard output: "<device>  [<description>] [<hwid>]".
// Each port is also a result note (device, description, hwid).
void list_usbid(PortEnumerator& enumerator, Console& console, Reporter& reporter = null_reporter());

}  // namespace updater

// The system's serial ports through libserialport (Linux, macOS).
#include <libserialport.h>

#include <memory>

#include <fmt/format.h>

#include "common/errors.h"
#include "serial/port_list.h"
#include "serial/usb_identity.h"

namespace updater {
namespace {

// Null and empty text both become "n/a", so a missing description never reaches a std::string
// constructor as null.
std::string text_or_na(const char* text) {
    return (text != nullptr && *text != '\0') ? std::string(text) : std::string("n/a");
}

std::string port_hwid(sp_port* port) {
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) {
        return "n/a";
    }
    const char* serial = sp_get_port_usb_serial(port);
    int bus = 0;
    int address = 0;
    std::string location;
    // Without a bus address the location stays empty and the ids are still reported; bus 1,
    // address 4 gives "1-4".
    if (sp_get_port_usb_bus_address(port, &bus, &address) == SP_OK) {
        location = fmt::format("{}-{}", bus, address);
    }
    return usb_hwid(static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid),
                    serial != nullptr ? serial : "", location);
}

}  // namespace

std::vector<PortRecord> SystemPortEnumerator::ports() {
    sp_port** raw = nullptr;
    if (sp_list_ports(&raw) != SP_OK) {
        throw Failure("Cannot list the serial ports of this computer");
    }
    // Owns the array and its ports from here on, so a throw in the loop still frees them. The
    // library's strings belong to those ports, hence the copies in each record.
    std::unique_ptr<sp_port*, decltype(&sp_free_port_list)> list(raw, &sp_free_port_list);
    std::vector<PortRecord> records;
    // The array ends in a null pointer, so a computer without ports gives an empty result.
    for (sp_port** port = list.get(); *port != nullptr; ++port) {
        PortRecord record;
        record.device = sp_get_port_name(*port);
        record.description = text_or_na(sp_get_port_description(*port));
        record.hwid = sp_get_port_transport(*port) == SP_TRANSPORT_USB ? port_hwid(*port) : "n/a";
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace updater

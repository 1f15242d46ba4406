/*
 * Recognises USB-serial chips by their ids and words the advice for a Windows adapter without a
 * COM port. windows_adapter_without_port takes a device's hardware id through windows_vid_pid,
 * which reads the digits with tagged_hex, and looks the pair up in the constant CHIPS table. The
 * entry found supplies the chip and driver names of the text.
 */
#include "serial/port_diagnosis.h"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace serial {
namespace {

constexpr std::string_view SILABS_DRIVER = "Silicon Labs' CP210x VCP driver";
constexpr std::string_view FTDI_DRIVER = "FTDI's VCP driver";
constexpr std::string_view CH341_DRIVER = "WCH's CH341SER driver";
constexpr std::string_view CH343_DRIVER = "WCH's CH343SER driver";

// Rows match on the exact pair of ids, so an unlisted product of a listed vendor stays unknown. A
// new row needs the array size raised with it.
constexpr std::array<UsbSerialChip, 10> CHIPS = {{
    {0x10C4, 0xEA60, "CP210x", "cp210x", SILABS_DRIVER},
    {0x0403, 0x6001, "FT232R", "ftdi_sio", FTDI_DRIVER},
    {0x0403, 0x6010, "FT2232", "ftdi_sio", FTDI_DRIVER},
    {0x0403, 0x6011, "FT4232", "ftdi_sio", FTDI_DRIVER},
    {0x0403, 0x6014, "FT232H", "ftdi_sio", FTDI_DRIVER},
    {0x0403, 0x6015, "FT231X/FT230X", "ftdi_sio", FTDI_DRIVER},
    {0x1A86, 0x7523, "CH340/CH341", "ch341", CH341_DRIVER},
    {0x1A86, 0x5523, "CH341", "ch341", CH341_DRIVER},
    {0x1A86, 0x55D3, "CH343", "cdc_acm", CH343_DRIVER},
    {0x1A86, 0x55D4, "CH9102", "cdc_acm", CH343_DRIVER},
}};

// The four hexadecimal digits after "VID_" or "PID_" (any case), when `id` has them.
std::optional<std::uint16_t> tagged_hex(std::string_view id, std::string_view tag) {
    // The bound leaves room for the tag and four digits, so neither the comparison nor from_chars
    // reads past the end; a shorter or empty id skips the loop.
    for (std::size_t at = 0; at + tag.size() + 4 <= id.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < tag.size() && match; ++i) {
            // Only the id is raised to upper case, so the tag must be passed in capitals.
            match = std::toupper(static_cast<unsigned char>(id[at + i])) == tag[i];
        }
        // A tag starts the id or follows a separator: "\VID_", "&PID_", "+PID_".
        if (!match || (at > 0 && std::isalnum(static_cast<unsigned char>(id[at - 1])))) {
            continue;
        }
        const char* first = id.data() + at + tag.size();
        std::uint16_t value = 0;
        auto [end, ec] = std::from_chars(first, first + 4, value, 16);
        // from_chars stops at the first character that is no hex digit: "VID_12G4" ends after two
        // digits, is refused here, and the search goes on.
        if (ec == std::errc() && end == first + 4) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string with_article(const UsbSerialChip& chip) {
    // FTDI's names are read letter by letter: "ef-tee".
    return std::string(chip.name.starts_with('F') ? "an " : "a ") + std::string(chip.name);
}

std::optional<UsbSerialChip> known_usb_serial_chip(std::uint16_t vid, std::uint16_t pid) {
    for (const UsbSerialChip& chip : CHIPS) {
        if (chip.vid == vid && chip.pid == pid) {
            return chip;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> windows_vid_pid(std::string_view id) {
    const auto vid = tagged_hex(id, "VID_");
    const auto pid = tagged_hex(id, "PID_");
    if (!vid || !pid) {
        return std::nullopt;
    }
    return std::pair{*vid, *pid};
}

std::string windows_adapter_without_port(const std::vector<WindowsUsbDevice>& devices) {
    for (const WindowsUsbDevice& device : devices) {
        const auto id = windows_vid_pid(device.hardware_id);
        const auto chip = id ? known_usb_serial_chip(id->first, id->second) : std::nullopt;
        // Unknown devices and adapters that have their port are passed over; the first one left
        // decides the whole hint.
        if (!chip || device.has_com_port) {
            continue;
        }
        const std::string adapter =
            fmt::format("a {} USB-serial adapter (USB VID_{:04X}&PID_{:04X})", chip->name,
                        chip->vid, chip->pid);
        // Tested before the driver cases, because installing a driver does not enable a disabled
        // device.
        if (device.problem_code == WINDOWS_PROBLEM_DISABLED) {
            return adapter +
                   " is plugged in but disabled, so it has no COM port: enable it in the Device "
                   "Manager, then give its COM port with -p.";
        }
        // Stays empty for a problem code not handled below; the hint then names the driver without
        // a reason.
        std::string state;
        if (device.problem_code == WINDOWS_PROBLEM_FAILED_INSTALL ||
            device.problem_code == WINDOWS_PROBLEM_NOT_CONFIGURED) {
            state = fmt::format(" (the Device Manager shows code {}: no driver installed)",
                                device.problem_code);
        } else if (device.problem_code == WINDOWS_PROBLEM_REINSTALL) {
            state = " (the Device Manager shows code 18: its driver must be reinstalled)";
        }
        return fmt::format(
            "{} is plugged in without a COM port{}: it needs {}. Install it (Windows Update "
            "often offers it), unplug and plug in the adapter, then give the COM port it gets "
            "with -p (`updater list` shows it).",
            adapter, state, chip->windows_driver);
    }
    return {};
}

}  // namespace serial

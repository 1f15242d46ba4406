#include "engine/auto_speed.h"

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "engine/many_ports.h"
#include "programmer/link_speed.h"
#include "programmer/speed_memory.h"

namespace updater {
namespace {

std::optional<std::string> hwid_serial(const std::string& hwid) {
    const std::size_t at = hwid.find(" SER=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t begin = at + 5;
    std::string serial = hwid.substr(begin, hwid.find(' ', begin) - begin);
    if (serial.empty()) {
        return std::nullopt;
    }
    return serial;
}

std::optional<PortRecord> record_of(const std::string& port, PortEnumerator& ports) {
    try {
        return listed_port(port, ports);
    } catch (const std::exception&) {
        // An enumeration that fails leaves the adapter unknown: the port's name stands in.
        return std::nullopt;
    }
}

}  // namespace

std::string speed_memory_key(const std::string& port, const std::optional<PortRecord>& record) {
    if (record) {
        if (const auto identity = usb_identity_of(record->hwid)) {
            if (const auto serial = hwid_serial(record->hwid)) {
                return fmt::format("{:04X}:{:04X}:{}", identity->vid, identity->pid, *serial);
            }
        }
        if (const auto location = usb_location_of(record->hwid)) {
            return "usb:" + *location;
        }
    }
    return port;
}

std::uint32_t auto_speed_top(const std::string& port, PortEnumerator& ports, bool ulvaro) {
    if (ulvaro) {
        return BRIDGE_LADDER_TOP;
    }
    const auto record = record_of(port, ports);
    const auto identity = record ? usb_identity_of(record->hwid) : std::nullopt;
    return identity ? ladder_top_for(identity->vid, identity->pid) : ladder_top_for({}, {});
}

void prepare_auto_speed(const std::string& port, PortEnumerator& ports, bool ulvaro,
                        ProgrammerOptions& options) {
    if (port.starts_with("socket://")) {
        throw Classified<InputError>(
            ErrorClass::Input,
            fmt::format("-s auto cannot be used on {}: a raw socket carries no modem lines, so "
                        "nothing can reset the module and a speed that fails could not be "
                        "stepped down from. Give the speed as a number with -s.",
                        port));
    }
    const std::string key = speed_memory_key(port, record_of(port, ports));
    const std::optional<SpeedMemory> memory = SpeedMemory::in_state_folder();
    const std::optional<std::uint32_t> remembered =
        memory ? memory->recall(key) : std::optional<std::uint32_t>();
    const std::uint32_t top = auto_speed_top(port, ports, ulvaro);
    if (options.continuation) {
        if (!remembered) {
            throw Classified<InputError>(
                ErrorClass::Input,
                fmt::format("-c -s auto attaches at the speed a run with -x -s auto left the "
                            "stub at, and no speed is remembered for {}. Give the speed as a "
                            "number with -s.",
                            port));
        }
        options.speed = *remembered;
        return;
    }
    // A remembered speed above what the mode allows (a bridge now) starts at the top instead.
    const std::uint32_t start = remembered && *remembered <= top ? *remembered : top;
    AutoSpeed speed;
    speed.ladder = ladder_from(start);
    if (memory) {
        speed.settled = [memory = *memory, key](std::uint32_t baud) { memory.remember(key, baud); };
    }
    options.speed = top;
    options.auto_speed = std::move(speed);
}

}  // namespace updater

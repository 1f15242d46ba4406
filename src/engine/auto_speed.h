#pragma once
// `-s auto` on the command line: the ladder a port's run climbs down, where the run starts (the
// speed remembered for its adapter, else the ladder's top for that adapter), the refusals, and
// `-c -s auto`, which attaches at the remembered speed.
#include <optional>
#include <string>

#include "programmer/device_programmer.h"
#include "serial/port_list.h"

namespace updater {

// What a port is remembered by: "VID:PID:serial" of its USB adapter, else "usb:<location>",
// else the port's name.
std::string speed_memory_key(const std::string& port, const std::optional<PortRecord>& record);

// The top of the ladder for `port` (what the start event names as the speed), by its USB
// identity and the mode: behind the PIC bridge nothing above 921600.
std::uint32_t auto_speed_top(const std::string& port, PortEnumerator& ports, bool ulvaro);

// Fills in `options` for a run with -s auto on `port`: the ladder (from the remembered speed,
// else from the top) and the remembering of the speed the link settles on; with -c the speed
// to attach at. Throws InputError where auto cannot work (a socket:// port; -c with nothing
// remembered).
void prepare_auto_speed(const std::string& port, PortEnumerator& ports, bool ulvaro,
                        ProgrammerOptions& options);

}  // namespace updater

#pragma once
// Small pieces shared by the backup commands.
#include <algorithm>
#include <cstddef>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "programmer/device_programmer.h"

namespace updater::backup {

// The Wi-Fi MAC as the default file names use it: "240AC4000001".
inline std::string mac_text(DeviceProgrammer& programmer) {
    auto mac = programmer.read_mac();
    return mac_to_string(mac);
}

// The command line refuses both flags; a front end that did not is told the same.
inline void check_direction(bool restore, bool backup) {
    if (restore && backup) {
        throw InputError("Cannot backup and restore at the same time");
    }
}

// Kilobits per second; a time too short to measure counts as one millisecond, so the summary
// always shows a number.
inline double kbit_per_second(std::size_t bytes, double seconds) {
    return static_cast<double>(bytes) * 8.0 / std::max(seconds, 0.001) / 1000.0;
}

}  // namespace updater::backup

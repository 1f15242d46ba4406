/*
 * Binds the seams to the flasher library's functions, a bridge::Ulvaro and a sleep of the calling
 * thread; each make_bridge call creates a new bridge owned by its caller.
 */
#include <thread>

#include "bridge/ulvaro.h"
#include "programmer/device_programmer.h"

namespace updater {

ProgrammerSeams ProgrammerSeams::real() {
    ProgrammerSeams seams;
    seams.detect_chip = &esp::detect_chip;
    seams.attach_running_stub = &esp::attach_running_stub;
    seams.make_bridge = [](const std::string& port) -> std::unique_ptr<bridge::Bridge> {
        return std::make_unique<bridge::Ulvaro>(port);
    };
    seams.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    return seams;
}

}  // namespace updater

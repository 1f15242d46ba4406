// Entering and leaving the module's programming mode through the PIC bridge (Vorlix modules), and
// resetting the module through it.
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "programmer/device_programmer.h"

namespace updater {
namespace {

// Closes a bridge object whatever happens while it is in use.
class BridgeSession {
  public:
    explicit BridgeSession(std::unique_ptr<bridge::Bridge> bridge) : bridge_(std::move(bridge)) {}
    ~BridgeSession() {
        if (bridge_) {
            try {
                bridge_->close();
            } catch (...) {
                // Closing is best effort; the port is released with the object anyway.
            }
        }
    }
    bridge::Bridge& operator*() { return *bridge_; }
    bridge::Bridge* operator->() { return bridge_.get(); }

  private:
    std::unique_ptr<bridge::Bridge> bridge_;
};

}  // namespace

void DeviceProgrammer::enter_vorlix_programming_mode() {
    bridge_detected_ = false;
    BridgeSession bridge(seams_.make_bridge(esp_port_));
    if (bridge->isdetected()) {
        // One request after the other, in this order (the order of function arguments is not).
        const int product_id = bridge->read_product_id();
        const int hw_version = bridge->read_hw_version();
        const int fw_version = bridge->read_fw_version();
        console_.println(fmt::format("Product ID: {} HW Version: {} FW Version: 0.0.{}", product_id,
                                     hw_version, fw_version));
        bridge->enter_vorlix_programming_mode();
        bridge_detected_ = true;
    }
}

void DeviceProgrammer::exit_vorlix_programming_mode(bool reset) {
    if (!ulvaro_) {
        loader().hard_reset();
    }
    seams_.sleep(std::chrono::milliseconds(500));
    loader().disconnect();
    if (ulvaro_) {
        BridgeSession bridge(seams_.make_bridge(esp_port_));
        if (bridge->isdetected()) {
            bridge->exit_vorlix_programming_mode(reset);
        }
    }
}

void DeviceProgrammer::reset_vorlix_module() {
    BridgeSession bridge(seams_.make_bridge(esp_port_));
    if (bridge->isdetected()) {
        bridge->reset_vorlix_module();
    }
}

}  // namespace updater

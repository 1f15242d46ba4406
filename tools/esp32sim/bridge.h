#pragma once
// The PIC bridge of the expansion boards, sitting between the host's USB port and the module's
// UART. It picks its own request frames out of the host's byte stream (only between SLIP
// frames), answers them itself and passes every other byte through unchanged. Frame layout in
// docs/bridge-protocol.md.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace esp32sim {

constexpr std::uint8_t BRIDGE_START = 0x1B;
constexpr std::uint8_t BRIDGE_REQUEST = 0x55;
constexpr std::uint8_t BRIDGE_REPLY = 0x75;
constexpr std::size_t BRIDGE_REQUEST_LEN = 5;
constexpr std::size_t BRIDGE_REPLY_LEN = 9;

struct BridgeRequest {
    std::uint8_t command = 0;
    std::uint8_t arg = '0';
};

// A piece of the host's stream: bytes for the module, or a request for the bridge.
struct BridgeEvent {
    std::vector<std::uint8_t> passthrough;
    std::optional<BridgeRequest> request;
};

std::vector<std::uint8_t> bridge_request_frame(std::uint8_t command, std::uint8_t arg = '0');
std::vector<std::uint8_t> bridge_reply_frame(std::uint8_t command, std::uint8_t status,
                                             std::uint16_t value);

class BridgeFilter {
  public:
    using clock = std::chrono::steady_clock;
    // After this much silence from the host the bridge no longer assumes it is inside a SLIP
    // frame (a host that gave up half-way through one).
    static constexpr std::chrono::milliseconds SILENCE{50};

    std::vector<BridgeEvent> from_host(std::span<const std::uint8_t> bytes,
                                       clock::time_point now = clock::now());

  private:
    bool inside_slip_ = false;
    std::vector<std::uint8_t> candidate_;  // a possible request being collected
    clock::time_point last_byte_{};
};

// The bridge's answers and what it does to the module.
struct BridgeIdentity {
    std::uint16_t product_id = 0x000A;
    std::uint16_t hw_version = 3;
    std::uint16_t fw_version = 12;
};

}  // namespace esp32sim

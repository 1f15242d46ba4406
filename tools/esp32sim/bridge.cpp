/*
 * Builds the bridge's request and reply frames and splits the host's bytes into ordered events.
 * from_host holds bytes that may form a request in candidate_, tests them after each new byte,
 * then emits either a request or the held bytes as passthrough. Held bytes, SLIP state and the
 * last arrival time persist between calls, so a request may arrive split over several reads.
 */
#include "bridge.h"

namespace esp32sim {

namespace {

constexpr std::uint8_t SLIP_END = 0xC0;

// The checksum is command XOR argument XOR 0x55: command 0x41 with argument '0' (0x30) needs 0x24.
bool valid_request(const std::vector<std::uint8_t>& f) {
    return f.size() == BRIDGE_REQUEST_LEN && f[0] == BRIDGE_START && f[1] == BRIDGE_REQUEST &&
           f[2] >= 0x20 && f[2] < 0x7F && (f[3] == '0' || f[3] == '1') &&
           f[4] == (f[2] ^ f[3] ^ BRIDGE_REQUEST);
}

// Could `f` still grow into a valid request?
bool plausible_prefix(const std::vector<std::uint8_t>& f) {
    // The first byte goes unchecked because from_host starts a candidate only on BRIDGE_START.
    if (f.size() >= 2 && f[1] != BRIDGE_REQUEST) {
        return false;
    }
    if (f.size() >= 3 && (f[2] < 0x20 || f[2] >= 0x7F)) {
        return false;
    }
    if (f.size() >= 4 && f[3] != '0' && f[3] != '1') {
        return false;
    }
    return f.size() < BRIDGE_REQUEST_LEN || valid_request(f);
}

char hex_digit(unsigned v) {
    return "0123456789ABCDEF"[v & 15];
}

}  // namespace

std::vector<std::uint8_t> bridge_request_frame(std::uint8_t command, std::uint8_t arg) {
    return {BRIDGE_START, BRIDGE_REQUEST, command, arg,
            static_cast<std::uint8_t>(command ^ arg ^ BRIDGE_REQUEST)};
}

std::vector<std::uint8_t> bridge_reply_frame(std::uint8_t command, std::uint8_t status,
                                             std::uint16_t value) {
    std::vector<std::uint8_t> f = {BRIDGE_START,
                                   BRIDGE_REPLY,
                                   command,
                                   status,
                                   static_cast<std::uint8_t>(hex_digit(value >> 12)),
                                   static_cast<std::uint8_t>(hex_digit(value >> 8)),
                                   static_cast<std::uint8_t>(hex_digit(value >> 4)),
                                   static_cast<std::uint8_t>(hex_digit(value))};
    std::uint8_t chk = 0;
    // Starts at index 2, so the sum covers command, status and the four hex digits but not the two
    // leading bytes.
    for (std::size_t i = 2; i < f.size(); ++i) {
        chk ^= f[i];
    }
    f.push_back(chk);
    return f;
}

std::vector<BridgeEvent> BridgeFilter::from_host(std::span<const std::uint8_t> bytes,
                                                 clock::time_point now) {
    std::vector<BridgeEvent> events;
    auto pass = [&](std::uint8_t b) {
        // Consecutive bytes share one event; a request closes it, which keeps the host's order.
        if (events.empty() || events.back().request) {
            events.emplace_back();
        }
        events.back().passthrough.push_back(b);
    };
    // Tested before last_byte_ is overwritten, or the gap would always be zero.
    if (!bytes.empty() && now - last_byte_ > SILENCE) {
        inside_slip_ = false;
    }
    if (!bytes.empty()) {
        last_byte_ = now;
    }
    for (std::uint8_t b : bytes) {
        if (!candidate_.empty()) {
            candidate_.push_back(b);
            if (!plausible_prefix(candidate_)) {
                // Not a request after all: everything collected goes to the module, and the
                // byte that broke the pattern is looked at afresh.
                candidate_.pop_back();
                // No held byte after the first can be BRIDGE_START or SLIP_END, since each passed
                // its check, so none needs a second scan.
                for (std::uint8_t c : candidate_) {
                    pass(c);
                }
                candidate_.clear();
            } else if (candidate_.size() == BRIDGE_REQUEST_LEN) {
                BridgeEvent e;
                e.request = BridgeRequest{candidate_[2], candidate_[3]};
                events.push_back(std::move(e));
                candidate_.clear();
                continue;
            } else {
                continue;
            }
        }
        if (!inside_slip_ && b == BRIDGE_START) {
            candidate_.push_back(b);
            continue;
        }
        // Opening and closing END bytes look alike, so each one flips the state.
        if (b == SLIP_END) {
            inside_slip_ = !inside_slip_;
        }
        pass(b);
    }
    return events;
}

}  // namespace esp32sim

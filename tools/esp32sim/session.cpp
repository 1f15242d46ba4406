/*
 * Carries bytes between the host's port and the module, and turns the host's control signals into
 * module resets. In both directions the data is paced, counted on the module's busy clock and
 * passed through the adapter model with the speeds of both ends. With the bridge option, incoming
 * bytes are first split into requests, answered here, and passthrough data. The constructor takes
 * no module, so module_ must be set before traffic or resets arrive.
 */
#include "session.h"

#include <thread>

namespace esp32sim {

namespace {
// At 115200 baud with 10 bits per byte, one step lasts about 22 ms.
constexpr std::size_t PACE_CHUNK = 256;  // bytes per step when pacing to the line speed
}

Session::Session(HostPort& port, SessionOptions options)
    : port_(port),
      options_(options),
      adapter_(options.adapter),
      tx_pacer_(options.real_timing),
      rx_pacer_(options.real_timing) {}

void Session::send(std::span<const std::uint8_t> bytes) {
    // The host's adapter receives at its own speed: a mismatch turns everything into garbage.
    // The UART sends the bytes of one call back to back.
    bool continuing = false;
    while (!bytes.empty()) {
        auto chunk = bytes.first(std::min(bytes.size(), PACE_CHUNK));
        bytes = bytes.subspan(chunk.size());
        // Asked again for each chunk, so a speed change by the host during a long send affects the
        // chunks that follow.
        std::uint32_t host = port_.host_baud();
        tx_pacer_.pace(chunk.size(), module_->uart_baud(), continuing);
        continuing = true;
        module_->busy_clock().line(chunk.size(), module_->uart_baud(), false);
        auto delivered = adapter_.deliver(chunk, host, module_->uart_baud(), false, noise_);
        port_.write_to_host(delivered);
    }
}

void Session::disconnect() {
    port_.drop_connection();
}

void Session::connection_changed() {
    module_->line_dropped();
}

void Session::from_host(std::span<const std::uint8_t> bytes) {
    // Paced at the host's speed before the split, so bridge requests take line time too.
    rx_pacer_.pace(bytes.size(), port_.host_baud());
    if (!options_.bridge) {
        module_->busy_clock().line(bytes.size(), port_.host_baud(), true);
        module_->receive(
            adapter_.deliver(bytes, port_.host_baud(), module_->uart_baud(), true, noise_));
        return;
    }
    // Events are handled in order: data ahead of a reset request reaches the module before the
    // reset.
    for (const BridgeEvent& e : bridge_.from_host(bytes)) {
        if (e.request) {
            bridge_request(*e.request);
        } else {
            module_->busy_clock().line(e.passthrough.size(), port_.host_baud(), true);
            module_->receive(adapter_.deliver(e.passthrough, port_.host_baud(),
                                              module_->uart_baud(), true, noise_));
        }
    }
}

void Session::bridge_request(const BridgeRequest& request) {
    auto reply = [&](char status, std::uint16_t value) {
        auto frame = bridge_reply_frame(request.command, static_cast<std::uint8_t>(status), value);
        port_.write_to_host(frame);  // over USB: not subject to the module's UART speed
    };
    // Blocks the calling thread for the pulse. The boot mode is read at its end, so the cases
    // below must set bridge_holds_io0_ first.
    auto pulse_reset = [&] {
        module_->hold_in_reset();
        std::this_thread::sleep_for(BRIDGE_RESET_PULSE);
        module_->boot(bridge_holds_io0_);
    };
    switch (request.command) {
        case 'I':
            reply('0', options_.identity.product_id);
            break;
        case 'H':
            reply('0', options_.identity.hw_version);
            break;
        case 'F':
            reply('0', options_.identity.fw_version);
            break;
        case 'P':
            bridge_holds_io0_ = true;
            // Answered before the pulse, so the host need not wait through it.
            reply('0', 0);
            pulse_reset();
            break;
        case 'X':
            bridge_holds_io0_ = false;
            reply('0', 0);
            // Without '1' the module keeps running, and the released IO0 counts from the next
            // boot.
            if (request.arg == '1') {
                pulse_reset();
            }
            break;
        // Keeps the last IO0 choice: after 'P' it boots into the loader again, after 'X' into the
        // application.
        case 'R':
            reply('0', 0);
            pulse_reset();
            break;
        default:
            reply('E', 0);
            break;
    }
}

void Session::set_modem_lines(bool dtr, bool rts) {
    if (options_.bridge) {
        return;  // behind the bridge the host's modem lines are not wired to the module
    }
    dtr_ = dtr;
    rts_ = rts;
    // With both lines asserted, or neither, EN stays high.
    bool en_low = rts && !dtr;
    if (en_low) {
        if (!en_low_) {
            module_->hold_in_reset();
        }
        en_low_ = true;
        // EN went low again before the delay ran out, so the pending boot is cancelled.
        en_release_at_.reset();
    } else if (en_low_) {
        en_low_ = false;
        en_release_at_ = clock::now() + EN_RC_DELAY;
    }
}

// Must be called regularly, as a boot after an EN release happens only here.
void Session::tick(clock::time_point now) {
    if (en_release_at_ && now >= *en_release_at_) {
        en_release_at_.reset();
        // Sampled now, not when EN rose: RTS alone, then DTR alone, boots into the loader if the
        // lines still stand so after EN_RC_DELAY.
        bool io0_low = dtr_ && !rts_;
        module_->boot(io0_low);
    }
}

// Ignores the modem lines and the bridge's IO0 state.
void Session::reset_into_rom() {
    module_->hold_in_reset();
    module_->boot(true);
}

}  // namespace esp32sim

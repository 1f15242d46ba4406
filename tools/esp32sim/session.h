#pragma once
// Wires one module to one front end (pseudo-terminal or RFC 2217 server): the line between
// them (speed check, pacing), the optional PIC bridge, and the reset circuits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "adapter.h"
#include "bridge.h"
#include "line.h"
#include "module.h"

namespace esp32sim {

// The host side of the wire, as the front end provides it.
class HostPort {
  public:
    virtual ~HostPort() = default;
    virtual void write_to_host(std::span<const std::uint8_t> bytes) = 0;
    // The speed the host set for its end of the line.
    virtual std::uint32_t host_baud() = 0;
    virtual void drop_connection() = 0;
};

struct SessionOptions {
    bool real_timing = false;
    bool bridge = false;
    BridgeIdentity identity;
    // The adapter between host and UART (--adapter, --max-baud); none: the line is clean
    // whenever both ends run at the same rate.
    AdapterLine adapter;
};

class Session : public ModuleLink {
  public:
    using clock = std::chrono::steady_clock;
    // How long EN must stay released before the chip leaves reset (the RC delay of the
    // auto-reset circuit); IO0 is sampled at that moment.
    static constexpr std::chrono::milliseconds EN_RC_DELAY{5};
    // Length of the reset pulse the bridge gives.
    static constexpr std::chrono::milliseconds BRIDGE_RESET_PULSE{10};

    Session(HostPort& port, SessionOptions options);
    void attach(Module& module) { module_ = &module; }

    // Bytes the host sent.
    void from_host(std::span<const std::uint8_t> bytes);
    // DTR/RTS as set by the host (RFC 2217): RTS drives EN, DTR drives IO0, asserted = low,
    // through the usual two-transistor circuit.
    void set_modem_lines(bool dtr, bool rts);
    // Runs what is due (EN released long enough); the next time something is due.
    void tick(clock::time_point now = clock::now());
    std::optional<clock::time_point> next_deadline() const { return en_release_at_; }
    // SIGUSR1 on a plain pseudo-terminal: reset into the ROM loader.
    void reset_into_rom();
    // A new connection replaced a dropped one (the module forgets half-received frames).
    void connection_changed();

    // ModuleLink
    void send(std::span<const std::uint8_t> bytes) override;
    void disconnect() override;

  private:
    void bridge_request(const BridgeRequest& request);

    HostPort& port_;
    SessionOptions options_;
    Module* module_ = nullptr;
    LineNoise noise_;
    AdapterLine adapter_;
    LinePacer tx_pacer_;
    LinePacer rx_pacer_;
    BridgeFilter bridge_;
    bool bridge_holds_io0_ = false;

    bool dtr_ = false;
    bool rts_ = false;
    bool en_low_ = false;
    std::optional<clock::time_point> en_release_at_;
};

}  // namespace esp32sim

#pragma once
// The USB-serial adapter between the host and the module's UART. The ESP32's UART makes any rate
// its fractional divider allows; the adapter is what limits a line: it makes only some rates, none
// above its highest, and near that highest a share of bytes arrives corrupted, in both directions.
// docs/esp32sim.md gives each model's figures and where they come from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line.h"

namespace esp32sim {

struct AdapterModel {
    std::string name;
    // The highest rate the adapter makes; a request above it is garbled.
    std::uint32_t highest = 0;
    // Rates above this (up to `highest`) are marginal: a share of bytes is corrupted.
    // Equal to `highest`: no marginal band.
    std::uint32_t marginal_above = 0;
    // The rate the adapter makes when asked for `requested` (before the highest-rate check).
    std::uint32_t (*produce)(std::uint32_t requested) = nullptr;
};

// "cp2102", "cp2104", "ft232r", "ch340", "ch343"; throws std::invalid_argument.
AdapterModel adapter_model(const std::string& name);

// The line as the adapter makes it. Without a model (no --adapter, no --max-baud) the line is
// clean whenever both ends are set to the same rate and garbled otherwise, as before.
class AdapterLine {
  public:
    AdapterLine() = default;
    // `max_baud`: --max-baud, the highest rate the line carries (a cable or hub limit); with it
    // the marginal band is the top quarter below that rate.
    AdapterLine(std::optional<AdapterModel> model, std::optional<std::uint32_t> max_baud,
                std::uint64_t worsen_after_bytes = 0);

    enum class Condition { Clean, Marginal, Garbled };
    // What bytes sent at `host_baud` (the rate the host asked its adapter for) and received at
    // `uart_baud` (or the other way) go through.
    Condition condition(std::uint32_t host_baud, std::uint32_t uart_baud) const;

    // The bytes as the other end receives them, garbled by `noise` where the rates do not meet.
    // `to_module`: the host sent them.
    std::vector<std::uint8_t> deliver(std::span<const std::uint8_t> bytes, std::uint32_t host_baud,
                                      std::uint32_t uart_baud, bool to_module, LineNoise& noise);

    // One in MARGINAL_SHARE bytes is corrupted in the marginal band.
    static constexpr std::uint32_t MARGINAL_SHARE = 400;

  private:
    std::uint32_t next_random();

    std::optional<AdapterModel> model_;
    std::uint32_t highest_ = 0;
    std::uint32_t marginal_above_ = 0;
    bool limited_ = false;
    // --worsen-after: once this many bytes came from the host, every rate above 921600 is
    // marginal (a line that turns bad while it is in use: a warm adapter, a loose lead).
    std::uint64_t worsen_after_ = 0;
    std::uint64_t from_host_ = 0;
    std::uint32_t marginal_state_ = 0x9E3779B9;
};

}  // namespace esp32sim

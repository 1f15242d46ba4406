#include "adapter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace esp32sim {
namespace {

// A UART samples each bit in its middle: a rate more than about 3 % off loses the stop bit.
bool close_enough(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t hi = std::max(a, b);
    const std::uint64_t lo = std::min(a, b);
    return (hi - lo) * 100 <= hi * 3;
}

// CP2102: a fixed table of rates (Silicon Labs CP2102 data sheet, baud-rate table; AN205): the
// request is served by the closest entry.
std::uint32_t cp2102_rate(std::uint32_t requested) {
    static constexpr std::array<std::uint32_t, 29> table = {
        300,    600,    1200,   1800,   2400,   4000,   4800,   7200,   9600,  14400,
        16000,  19200,  28800,  38400,  51200,  56000,  57600,  64000,  76800, 115200,
        128000, 153600, 230400, 250000, 256000, 460800, 500000, 576000, 921600};
    std::uint32_t best = table.front();
    for (std::uint32_t rate : table) {
        const auto d = [&](std::uint32_t r) {
            return r > requested ? r - requested : requested - r;
        };
        if (d(rate) < d(best)) {
            best = rate;
        }
    }
    return best;
}

// An integer divider of `clock`: the rate closest to the request.
std::uint32_t divided(std::uint32_t clock, std::uint32_t requested) {
    if (requested == 0) {
        return 0;
    }
    const auto n = std::max<std::uint64_t>(1, (clock + requested / 2) / requested);
    return static_cast<std::uint32_t>(clock / n);
}

// CP2104 and CP2102N: modelled as an integer divider of 24 MHz (an assumption: the exact divider
// is not published in the sources used; it makes every rung of the usual ladder within 0.2 %).
std::uint32_t cp2104_rate(std::uint32_t requested) {
    return divided(24'000'000, requested);
}

// FT232R: 3 MHz divided by n + k/8 (FTDI AN232B-05), with the special divisors 0 (3 Mbaud) and
// 1 (2 Mbaud); no divisor between 1 and 2.
std::uint32_t ft232r_rate(std::uint32_t requested) {
    if (requested == 0) {
        return 0;
    }
    const double wanted = 3'000'000.0 / requested;
    if (wanted < 1.25) {
        return 3'000'000;
    }
    if (wanted < 1.75) {
        return 2'000'000;
    }
    const double eighths = std::max(16.0, std::round(wanted * 8.0));
    return static_cast<std::uint32_t>(std::lround(3'000'000.0 * 8.0 / eighths));
}

// CH340: modelled as an integer divider of 12 MHz (an assumption, as for the CP2104).
std::uint32_t ch340_rate(std::uint32_t requested) {
    return divided(12'000'000, requested);
}

// CH343: a fractional divider; every rate up to its highest is made closely enough.
std::uint32_t exact_rate(std::uint32_t requested) {
    return requested;
}

}  // namespace

AdapterModel adapter_model(const std::string& name) {
    // Highest rates: field reports and data sheets (docs/esp32sim.md has the sources). Where the
    // sources disagree, the lower figure: the simulator is never kinder than the device.
    if (name == "cp2102") {
        return {name, 921'600, 921'600, cp2102_rate};
    }
    if (name == "cp2104") {
        return {name, 2'000'000, 2'000'000, cp2104_rate};
    }
    if (name == "ft232r") {
        return {name, 3'000'000, 3'000'000, ft232r_rate};
    }
    if (name == "ch340") {
        // About 2 Mbaud nominal, but flaky above 921600 on some drivers and cables.
        return {name, 2'000'000, 921'600, ch340_rate};
    }
    if (name == "ch343") {
        return {name, 6'000'000, 6'000'000, exact_rate};
    }
    throw std::invalid_argument("unknown adapter '" + name +
                                "' (cp2102, cp2104, ft232r, ch340 or ch343)");
}

AdapterLine::AdapterLine(std::optional<AdapterModel> model, std::optional<std::uint32_t> max_baud,
                         std::uint64_t worsen_after_bytes)
    : model_(std::move(model)), worsen_after_(worsen_after_bytes) {
    limited_ = model_.has_value() || max_baud.has_value() || worsen_after_ > 0;
    highest_ = model_ ? model_->highest : 0xFFFFFFFFu;
    marginal_above_ = model_ ? model_->marginal_above : highest_;
    if (max_baud) {
        highest_ = *max_baud;
        marginal_above_ = *max_baud - *max_baud / 4;
    }
}

AdapterLine::Condition AdapterLine::condition(std::uint32_t host_baud,
                                              std::uint32_t uart_baud) const {
    if (!limited_) {
        return host_baud == uart_baud ? Condition::Clean : Condition::Garbled;
    }
    const std::uint32_t made = model_ ? model_->produce(host_baud) : host_baud;
    if (host_baud == 0 || host_baud > highest_ || !close_enough(made, uart_baud) ||
        !close_enough(host_baud, uart_baud)) {
        return Condition::Garbled;
    }
    if (host_baud > marginal_above_) {
        return Condition::Marginal;
    }
    if (worsen_after_ > 0 && from_host_ >= worsen_after_ && host_baud > 921'600) {
        return Condition::Marginal;
    }
    return Condition::Clean;
}

std::uint32_t AdapterLine::next_random() {
    marginal_state_ ^= marginal_state_ << 13;
    marginal_state_ ^= marginal_state_ >> 17;
    marginal_state_ ^= marginal_state_ << 5;
    return marginal_state_;
}

std::vector<std::uint8_t> AdapterLine::deliver(std::span<const std::uint8_t> bytes,
                                               std::uint32_t host_baud, std::uint32_t uart_baud,
                                               bool to_module, LineNoise& noise) {
    const Condition now = condition(host_baud, uart_baud);
    if (to_module) {
        from_host_ += bytes.size();
    }
    switch (now) {
        case Condition::Garbled:
            // Rates that differ: the noise garbles every byte, as it always has.
            return noise.deliver(bytes, host_baud,
                                 host_baud == uart_baud ? uart_baud + 1 : uart_baud);
        case Condition::Clean:
            return {bytes.begin(), bytes.end()};
        case Condition::Marginal:
            break;
    }
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (std::uint8_t& b : out) {
        const std::uint32_t r = next_random();
        if (r % MARGINAL_SHARE == 0) {
            b ^= static_cast<std::uint8_t>(1u << ((r >> 16) % 8));
        }
    }
    return out;
}

}  // namespace esp32sim

#pragma once
// The serial line between the host's adapter and the module's UART: when the two ends run at
// different speeds every byte arrives as garbage; with real timing bytes take 10 bit times each.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace esp32sim {

// What a UART receiving at `rx_baud` makes of bytes sent at `tx_baud`: the bytes unchanged when
// the speeds match, otherwise bytes that differ from the ones sent. A fixed pseudo-random
// sequence keeps runs reproducible.
class LineNoise {
  public:
    std::vector<std::uint8_t> deliver(std::span<const std::uint8_t> bytes, std::uint32_t tx_baud,
                                      std::uint32_t rx_baud);

  private:
    std::uint32_t state_ = 0x2545F491;
};

// Holds bytes back to the line's rate: 10 bits per byte (start, 8 data, stop).
class LinePacer {
  public:
    using clock = std::chrono::steady_clock;
    explicit LinePacer(bool real) : real_(real) {}
    // Waits until `count` bytes, queued behind the ones before, have crossed the line. With
    // `continuing` the bytes were queued while the ones before were still on the line, so they
    // follow them without a gap even when this process woke late from its last wait.
    void pace(std::size_t count, std::uint32_t baud, bool continuing = false);

  private:
    bool real_;
    clock::time_point free_at_{};
};

}  // namespace esp32sim

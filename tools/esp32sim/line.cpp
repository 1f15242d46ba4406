/*
 * Models the serial link in two independent parts: LineNoise scrambles bytes when the speeds
 * differ, and LinePacer sleeps until free_at_, the time at which the bytes queued so far have
 * crossed.
 */
#include "line.h"

#include <thread>

namespace esp32sim {

std::vector<std::uint8_t> LineNoise::deliver(std::span<const std::uint8_t> bytes,
                                             std::uint32_t tx_baud, std::uint32_t rx_baud) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (tx_baud == rx_baud) {
        return out;
    }
    for (auto& b : out) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        std::uint8_t noise = static_cast<std::uint8_t>(state_ | 1);  // never zero: always wrong
        b ^= noise;
    }
    return out;
}

void LinePacer::pace(std::size_t count, std::uint32_t baud, bool continuing) {
    if (!real_ || baud == 0 || count == 0) {
        return;
    }
    auto now = clock::now();
    // Idle time earns no credit: without this, bytes sent after a pause would pass at once.
    if (!continuing && free_at_ < now) {
        free_at_ = now;
    }
    // 1000 bytes at 115200 baud add about 86.8 ms.
    free_at_ +=
        std::chrono::nanoseconds(static_cast<std::int64_t>(count) * 10 * 1'000'000'000 / baud);
    std::this_thread::sleep_until(free_at_);
}

}  // namespace esp32sim

#pragma once
// Time spent by the chip on flash work. With real timing the module sleeps: synchronous work
// delays the reply, background work (a stub writing a block it has already acknowledged) only
// delays the next command. Without real timing nothing waits.
//
// Beside the wall clock it keeps an ideal timeline, in either timing mode: the time the same
// exchange would take with a host that never leaves the line idle. Every byte on the line
// moves it by its bit times, synchronous work by its duration, and background work only where
// it outlasts the bytes that follow it. That is the lower bound the benchmark compares with.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace esp32sim {

// What crossed the line and what the flash did, since the program started.
struct LinkStats {
    std::uint64_t bytes_from_host = 0;
    std::uint64_t bytes_to_host = 0;
    std::chrono::nanoseconds line_time{0};   // bit times of all those bytes
    std::chrono::nanoseconds flash_time{0};  // erase, program and MD5 work of the flash
    std::chrono::nanoseconds ideal_time{0};  // the ideal timeline (the lower bound)
};

class BusyClock {
  public:
    using clock = std::chrono::steady_clock;

    explicit BusyClock(bool real) : real_(real) {}
    bool real() const { return real_; }

    // Wait until background work is done.
    void settle() {
        ideal_now_ = std::max(ideal_now_, ideal_busy_until_);
        if (real_ && busy_until_ > clock::now()) {
            std::this_thread::sleep_until(busy_until_);
        }
    }
    // Work done before answering.
    void work(clock::duration d) {
        settle();
        ideal_now_ += d;
        stats_.flash_time += d;
        if (real_) {
            std::this_thread::sleep_for(d);
        }
    }
    // Work done after answering, overlapping with the next command's arrival.
    void background(clock::duration d) {
        ideal_busy_until_ = std::max(ideal_busy_until_, ideal_now_) + d;
        stats_.flash_time += d;
        if (real_) {
            busy_until_ = std::max(busy_until_, clock::now()) + d;
        }
    }
    // `count` bytes crossed the line at `baud` (10 bit times each), in either direction.
    void line(std::size_t count, std::uint32_t baud, bool from_host) {
        if (baud == 0 || count == 0) {
            return;
        }
        auto t =
            std::chrono::nanoseconds(static_cast<std::int64_t>(count) * 10 * 1'000'000'000 / baud);
        ideal_now_ += t;
        stats_.line_time += t;
        (from_host ? stats_.bytes_from_host : stats_.bytes_to_host) += count;
    }

    LinkStats stats() const {
        LinkStats s = stats_;
        s.ideal_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(ideal_now_, ideal_busy_until_));
        return s;
    }

  private:
    bool real_;
    clock::time_point busy_until_{};
    clock::duration ideal_now_{0};
    clock::duration ideal_busy_until_{0};
    LinkStats stats_;
};

}  // namespace esp32sim

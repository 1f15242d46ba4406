#pragma once
// Time spent by the chip on flash work. With real timing the module sleeps: synchronous work
// delays the reply, background work (a stub writing a block it has already acknowledged) only
// delays the next command. Without real timing nothing waits.
#include <chrono>
#include <thread>

namespace esp32sim {

class BusyClock {
  public:
    using clock = std::chrono::steady_clock;

    explicit BusyClock(bool real) : real_(real) {}
    bool real() const { return real_; }

    // Wait until background work is done.
    void settle() {
        if (real_ && busy_until_ > clock::now()) {
            std::this_thread::sleep_until(busy_until_);
        }
    }
    // Work done before answering.
    void work(clock::duration d) {
        if (real_) {
            settle();
            std::this_thread::sleep_for(d);
        }
    }
    // Work done after answering, overlapping with the next command's arrival.
    void background(clock::duration d) {
        if (real_) {
            busy_until_ = std::max(busy_until_, clock::now()) + d;
        }
    }

  private:
    bool real_;
    clock::time_point busy_until_{};
};

}  // namespace esp32sim

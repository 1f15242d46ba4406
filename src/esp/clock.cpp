/*
 * Supplies the real-time Clock as one object, built on the first call and shared by reference, so
 * callers must not delete it.
 */
#include "esp/clock.h"

#include <thread>

namespace esp {
namespace {

class SystemClock : public Clock {
  public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace esp

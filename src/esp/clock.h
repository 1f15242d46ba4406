#pragma once
// Time as the flasher library sees it. Every wait and pause goes through a Clock, so the
// protocol engine can run in fake time under test.
#include <chrono>

namespace esp {

using Seconds = std::chrono::duration<double>;

class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real sleeps (stateless, shared).
Clock& system_clock();

}  // namespace esp

#pragma once
// How far a driver's actual line speed may be from the one asked for: a UART tolerates a few
// percent, and drivers round to what their divider can make.
#include <cstdint>

namespace serial {

inline bool speed_close_enough(std::uint32_t asked, std::uint32_t actual) {
    return actual >= asked - asked / 33 && actual <= asked + asked / 33;
}

}  // namespace serial

#include "serial/termios_speed.h"

namespace serial::detail {
namespace {

struct StandardSpeed {
    std::uint32_t baud;
    speed_t code;
};

// Speeds termios names; they are set the classic way so that the other end of a
// pseudo-terminal reads them back with cfgetospeed.
constexpr StandardSpeed STANDARD_SPEEDS[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
};

}  // namespace

std::optional<speed_t> standard_speed(std::uint32_t baud) {
    for (const auto& s : STANDARD_SPEEDS) {
        if (s.baud == baud) {
            return s.code;
        }
    }
    return std::nullopt;
}

}  // namespace serial::detail

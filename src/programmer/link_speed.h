#pragma once
// `-s auto`: the ladder of link speeds a run tries after the stub has started, fastest first,
// and where it starts for the adapters whose USB identity says they do not reach the top.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace updater {

// The rungs, fastest first. 115200 is where every connection starts, so it needs no proof.
inline constexpr std::uint32_t SPEED_LADDER[] = {3'000'000, 2'000'000, 1'500'000, 921'600,
                                                 460'800,   230'400,   115'200};
// Behind the PIC bridge nothing above this is known to pass.
inline constexpr std::uint32_t BRIDGE_LADDER_TOP = 921'600;
// Mid-write, a block that fails all its attempts above this rate steps one rung down; at or
// below it the failure is the write's own.
inline constexpr std::uint32_t STEP_DOWN_ABOVE = 921'600;

// The highest rung worth trying on an adapter of USB vendor and product id `vid`:`pid`
// (nothing known of it: the top of the ladder).
std::uint32_t ladder_top_for(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid);

// The rungs from `top` down (a `top` between rungs starts with itself).
std::vector<std::uint32_t> ladder_from(std::uint32_t top);

// What a run with `-s auto` hands the programmer.
struct AutoSpeed {
    // The speeds to try, in order, ending at 115200 (ladder_from of the start).
    std::vector<std::uint32_t> ladder;
    // Told every speed the link settles on: the first choice, and each step down in a write.
    std::function<void(std::uint32_t)> settled;
};

}  // namespace updater

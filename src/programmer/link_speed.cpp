#include "programmer/link_speed.h"

#include <algorithm>

namespace updater {

std::uint32_t ladder_top_for(std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid) {
    if (!vid || !pid) {
        return SPEED_LADDER[0];
    }
    // CH340/CH341 (1a86:7523): about 2 Mbaud nominal, flaky above 921600 on some drivers and
    // cables (users' reports; one web flasher caps it at 460800); 3 Mbaud is out of its reach.
    if (*vid == 0x1A86 && *pid == 0x7523) {
        return 2'000'000;
    }
    // CP210x (10c4:ea60) covers the CP2102 (about 1 Mbaud by its data sheet) and the CP2102N and
    // CP2104 (2-3 Mbaud) alike: the identity cannot tell them apart, so the ladder starts at the
    // top and the probe decides. FT232R (0403:6001, 3 Mbaud) and CH343/CH9102 (1a86:55d3,
    // 1a86:55d4, up to 6 Mbaud) reach the top.
    return SPEED_LADDER[0];
}

std::vector<std::uint32_t> ladder_from(std::uint32_t top) {
    std::vector<std::uint32_t> rungs;
    if (std::find(std::begin(SPEED_LADDER), std::end(SPEED_LADDER), top) ==
        std::end(SPEED_LADDER)) {
        rungs.push_back(top);
    }
    for (std::uint32_t rung : SPEED_LADDER) {
        if (rung <= top) {
            rungs.push_back(rung);
        }
    }
    if (rungs.empty() || rungs.back() != SPEED_LADDER[std::size(SPEED_LADDER) - 1]) {
        rungs.push_back(SPEED_LADDER[std::size(SPEED_LADDER) - 1]);
    }
    return rungs;
}

}  // namespace updater

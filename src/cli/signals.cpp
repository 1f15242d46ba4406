#include "cli/signals.h"

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/interrupt_end.h"

namespace updater {
namespace interrupt_end {

Prepared& prepared() {
    static Prepared state;
    return state;
}

std::size_t format_milliseconds(long long ms, char* out) {
    char digits[24];
    std::size_t count = 0;
    long long whole = ms / 1000;
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    std::size_t length = 0;
    while (count > 0) {
        out[length++] = digits[--count];
    }
    out[length++] = '.';
    out[length++] = static_cast<char>('0' + ms / 100 % 10);
    out[length++] = static_cast<char>('0' + ms / 10 % 10);
    out[length++] = static_cast<char>('0' + ms % 10);
    return length;
}

}  // namespace interrupt_end

void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint) {
    interrupt_end::Prepared& state = interrupt_end::prepared();
    state.armed = 0;
    const nlohmann::json error = {
        {"class", "interrupted"}, {"message", "Interrupted"}, {"hint", std::string(hint)}};
    const std::string tail = ",\"status\":130,\"error\":" + error.dump() + "}\n";
    if (tail.size() > state.tail.size()) {
        return;
    }
    std::memcpy(state.tail.data(), tail.data(), tail.size());
    state.tail_length = tail.size();
    state.started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    state.armed = 1;
}

void disarm_interrupt_end_event() {
    interrupt_end::prepared().armed = 0;
}

}  // namespace updater

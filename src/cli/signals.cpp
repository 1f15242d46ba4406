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

namespace {

// The --json end event's hint when there is no follow-up line, and the follow-up as text.
std::string default_hint;
std::string follow_up_text;

// Fills the end event's tail; false when it does not fit (the event is then not written).
bool prepare_end_tail(interrupt_end::Prepared& state, std::string_view hint) {
    const nlohmann::json error = {
        {"class", "interrupted"}, {"message", "Interrupted"}, {"hint", std::string(hint)}};
    const std::string tail = ",\"status\":130,\"error\":" + error.dump() + "}\n";
    if (tail.size() > state.tail.size()) {
        return false;
    }
    std::memcpy(state.tail.data(), tail.data(), tail.size());
    state.tail_length = tail.size();
    return true;
}

std::string_view end_hint() {
    return follow_up_text.empty() ? std::string_view(default_hint)
                                  : std::string_view(follow_up_text);
}

}  // namespace

void set_interrupt_follow_up(std::string_view line) {
    interrupt_end::Prepared& state = interrupt_end::prepared();
    state.follow_up_length = 0;
    follow_up_text.clear();
    if (!line.empty() && line.size() + 1 <= state.follow_up.size()) {
        follow_up_text = std::string(line);
        std::memcpy(state.follow_up.data(), line.data(), line.size());
        state.follow_up[line.size()] = '\n';
        state.follow_up_length = line.size() + 1;
    }
    // A --json end event written by the handler carries the line as its hint.
    if (state.armed.exchange(0) != 0) {
        state.armed = prepare_end_tail(state, end_hint()) ? 1 : 0;
    }
}

std::string_view interrupt_follow_up() {
    return follow_up_text;
}

void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint) {
    interrupt_end::Prepared& state = interrupt_end::prepared();
    state.armed = 0;
    default_hint = std::string(hint);
    if (!prepare_end_tail(state, end_hint())) {
        return;
    }
    state.started_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    state.armed = 1;
}

void disarm_interrupt_end_event() {
    interrupt_end::prepared().armed = 0;
}

}  // namespace updater

#include "common/signals.h"

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/interrupt_end.h"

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

// Several runs may work at once, each on its own thread, and each sets and clears its own
// follow-up line; the handler, which may only read what is ready, writes one line: that of
// the first run (in the order they set theirs) that is in the middle of a change. The lines of
// the runs, the --json end event's default hint and the prepared texts change only under
// `lines_lock`.
std::mutex lines_lock;
std::vector<std::pair<std::thread::id, std::string>> active_lines;
std::string default_hint;
std::string handler_line;  // the line the prepared state holds
// This thread's run: its own line, for its own "Interrupted" report.
thread_local std::string follow_up_text;

void prepare_handler_line(const std::string& line);

// Takes the thread's line out of the handler's choice when the thread ends, so that a run that
// ended without clearing its line never speaks for the runs still going.
struct LineOfThisThread {
    bool set = false;
    ~LineOfThisThread() {
        if (!set) {
            return;
        }
        const std::lock_guard<std::mutex> guard(lines_lock);
        const std::thread::id me = std::this_thread::get_id();
        std::erase_if(active_lines, [&](const auto& entry) { return entry.first == me; });
        prepare_handler_line(active_lines.empty() ? std::string() : active_lines.front().second);
    }
};
thread_local LineOfThisThread line_of_this_thread;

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
    return handler_line.empty() ? std::string_view(default_hint) : std::string_view(handler_line);
}

// Puts `line` where the handler reads it (lines_lock held). The length goes to zero while the
// text changes, so a handler running meanwhile writes no line rather than a mixed one.
void prepare_handler_line(const std::string& line) {
    if (line == handler_line) {
        return;
    }
    interrupt_end::Prepared& state = interrupt_end::prepared();
    state.follow_up_length = 0;
    handler_line.clear();
    if (!line.empty() && line.size() + 1 <= state.follow_up.size()) {
        handler_line = line;
        std::memcpy(state.follow_up.data(), line.data(), line.size());
        state.follow_up[line.size()] = '\n';
        state.follow_up_length = line.size() + 1;
    }
    // A --json end event written by the handler carries the line as its hint.
    if (state.armed.exchange(0) != 0) {
        state.armed = prepare_end_tail(state, end_hint()) ? 1 : 0;
    }
}

}  // namespace

void set_interrupt_follow_up(std::string_view line) {
    // A line longer than the handler can hold is no follow-up at all, for the run as for it.
    if (line.size() + 1 > interrupt_end::prepared().follow_up.size()) {
        line = {};
    }
    follow_up_text = std::string(line);
    const std::lock_guard<std::mutex> guard(lines_lock);
    const std::thread::id me = std::this_thread::get_id();
    std::erase_if(active_lines, [&](const auto& entry) { return entry.first == me; });
    if (!line.empty()) {
        active_lines.emplace_back(me, std::string(line));
        line_of_this_thread.set = true;
    }
    prepare_handler_line(active_lines.empty() ? std::string() : active_lines.front().second);
}

std::string_view interrupt_follow_up() {
    return follow_up_text;
}

void arm_interrupt_end_event(std::chrono::steady_clock::time_point started, std::string_view hint) {
    const std::lock_guard<std::mutex> guard(lines_lock);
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

#include "common/interrupt.h"

#include <atomic>

namespace updater {
namespace {

// The one flag a signal handler may touch. It is also set and read by the threads of runs on
// several modules at once (a closed output sets it too), so it is atomic; a lock-free atomic is
// as safe in a handler as a sig_atomic_t.
std::atomic<int> interrupt_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

}  // namespace

bool interrupt_requested() {
    return interrupt_flag.load() != 0;
}

void request_interrupt() {
    interrupt_flag.store(1);
}

void clear_interrupt() {
    interrupt_flag.store(0);
}

}  // namespace updater

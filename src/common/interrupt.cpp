#include "common/interrupt.h"

#include <csignal>

namespace updater {
namespace {

// The one flag a signal handler may touch.
volatile std::sig_atomic_t interrupt_flag = 0;

}  // namespace

bool interrupt_requested() {
    return interrupt_flag != 0;
}

void request_interrupt() {
    interrupt_flag = 1;
}

void clear_interrupt() {
    interrupt_flag = 0;
}

}  // namespace updater

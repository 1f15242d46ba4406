#pragma once
// Ctrl-C, SIGTERM, SIGHUP and a closed standard output: the signal handler only records the
// request; long operations check it between blocks and stop by throwing Interrupted, which the
// runner turns into status 130.
#include <stdexcept>
#include <string>

namespace updater {

// True once SIGINT, SIGTERM, SIGHUP or SIGPIPE arrived, or standard output was found closed.
bool interrupt_requested();
// Records the request; async-signal-safe (called from the signal handler).
void request_interrupt();
// Forgets a request (tests).
void clear_interrupt();

// Thrown by an operation that stopped because the user interrupted the program.
// Its message says what was cut short, where the operation knows ("Interrupted while writing
// ..."), so that the user learns which part of the flash is incomplete.
class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("Interrupted") {}
    explicit Interrupted(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace updater

#pragma once
// The two failure kinds of the tool. One place (the runner) maps them to messages and statuses.
#include <stdexcept>
#include <string>

namespace updater {

// Bad user input, an unsupported package, or a text conversion that rejected its input
// (number, base64, hexadecimal, UTF-8). Printed bare; the module is not taken out of
// programming mode.
class InputError : public std::runtime_error {
  public:
    explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

// Everything else: files that cannot be opened, device errors, a vanished port. Printed as
// "Exception: <message>".
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace updater

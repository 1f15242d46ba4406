#pragma once
// A serial link to a module: a local tty or pseudo-terminal, an RFC 2217 server, or a raw TCP
// socket. Every read has a deadline; nothing here waits without one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "common/errors.h"

namespace serial {

// Failures of the link itself (cannot open, vanished, write refused).
class PortError : public updater::Failure {
  public:
    using updater::Failure::Failure;
};

class Port {
  public:
    virtual ~Port() = default;

    virtual const std::string& name() const = 0;

    // Line speed in baud. For a pseudo-terminal the speed is set on the tty as for a real one.
    virtual void set_baud(std::uint32_t baud) = 0;
    virtual std::uint32_t baud() const = 0;

    // Writes all bytes (or throws PortError).
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Reads what is available, waiting at most `timeout` for the first byte.
    // Returns the number of bytes read; 0 means the deadline passed with nothing to read.
    virtual std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
    // Throws away whatever has arrived and not been read yet.
    virtual void discard_input() = 0;

    // Modem lines. Returns false when the link has none (a pseudo-terminal, a raw socket):
    // the caller reports that as "not supported", not as a failure.
    virtual bool set_dtr(bool asserted) = 0;
    virtual bool set_rts(bool asserted) = 0;
    // Both lines at once where the link can do it (one TIOCMSET); default: DTR then RTS.
    virtual bool set_dtr_rts(bool dtr, bool rts) {
        bool ok = set_dtr(dtr);
        return set_rts(rts) && ok;
    }

    virtual void close() = 0;
};

// Opens "rfc2217://host:port", "socket://host:port" or a device path, at `baud`.
std::unique_ptr<Port> open_port(const std::string& name, std::uint32_t baud);

}  // namespace serial

#pragma once
// A front end carries the module's serial line to the host: a pseudo-terminal or an RFC 2217
// server. Front ends are thin: they move bytes and line settings, the session does the rest.
#include <poll.h>

#include <string>
#include <vector>

#include "session.h"

namespace esp32sim {

class FrontEnd : public HostPort {
  public:
    // What a client opens: the pseudo-terminal's path or "rfc2217://HOST:PORT".
    virtual std::string name() const = 0;
    virtual void add_poll_fds(std::vector<pollfd>& fds) = 0;
    // Handles readiness of the descriptors added from index `first` on.
    virtual void service(const std::vector<pollfd>& fds, std::size_t first, Session& session) = 0;
};

// Speed the host set on the slave side of a pseudo-terminal, read through the master; 0 when
// it cannot be read.
std::uint32_t pty_line_speed(int master_fd);

}  // namespace esp32sim

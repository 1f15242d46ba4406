#pragma once
// The module behind an RFC 2217 server (telnet COM-PORT-OPTION), as ser2net and similar
// servers offer a serial port on the network: line speed, DTR/RTS (wired to the auto-reset
// circuit) and purge. One client at a time; the next may connect when it has gone.
#include <set>
#include <string>
#include <utility>

#include "front_end.h"

namespace esp32sim {

class Rfc2217FrontEnd : public FrontEnd {
  public:
    // "HOST:PORT"; port 0 picks a free one.
    explicit Rfc2217FrontEnd(const std::string& host_port);
    ~Rfc2217FrontEnd() override;
    Rfc2217FrontEnd(const Rfc2217FrontEnd&) = delete;
    Rfc2217FrontEnd& operator=(const Rfc2217FrontEnd&) = delete;

    std::string name() const override { return name_; }
    void add_poll_fds(std::vector<pollfd>& fds) override;
    void service(const std::vector<pollfd>& fds, std::size_t first, Session& session) override;

    void write_to_host(std::span<const std::uint8_t> bytes) override;
    std::uint32_t host_baud() override { return baud_; }
    void drop_connection() override;

  private:
    void accept_client(Session& session);
    void read_client(Session& session);
    void close_client();
    void send_raw(std::span<const std::uint8_t> bytes);
    void negotiate(std::uint8_t verb, std::uint8_t option);
    void subnegotiation(const std::vector<std::uint8_t>& sb, Session& session);

    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::string name_;
    std::uint32_t baud_ = 115200;
    bool dtr_ = false;
    bool rts_ = false;

    // telnet receive state
    enum class Rx { Data, Iac, Verb, Sb, SbIac };
    Rx rx_ = Rx::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sb_;
    std::set<std::pair<std::uint8_t, std::uint8_t>> answered_;
};

}  // namespace esp32sim

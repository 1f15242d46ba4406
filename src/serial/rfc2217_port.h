#pragma once
// A serial port on another machine through an RFC 2217 server (ser2net and similar):
// "rfc2217://host:port". Speed, DTR/RTS and purging travel as telnet COM-PORT-OPTION commands.
#include <set>

#include "serial/port.h"
#include "serial/tcp.h"
#include "serial/telnet_codec.h"

namespace serial {

class Rfc2217Port : public Port {
  public:
    // Connects and negotiates COM-PORT-OPTION, then sets 8N1, no flow control and `baud`.
    Rfc2217Port(const std::string& url, std::uint32_t baud);
    ~Rfc2217Port() override;
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    const std::string& name() const override { return url_; }
    void set_baud(std::uint32_t baud) override;
    std::uint32_t baud() const override { return baud_; }
    void write(std::span<const std::uint8_t> data) override;
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    void discard_input() override;
    bool set_dtr(bool asserted) override;
    bool set_rts(bool asserted) override;
    void close() override;

  private:
    // Offers the options and waits for COM-PORT-OPTION; false when the server hung up first.
    bool negotiate();
    void send_raw(std::span<const std::uint8_t> bytes);
    // Receives once (at most `timeout`), decoding data into rx_ and answering negotiations.
    // Returns the number of bytes received from the socket.
    std::size_t pump(std::chrono::milliseconds timeout);
    void handle(const telnet::Event& event);
    void send_com_port(std::uint8_t command, std::span<const std::uint8_t> value);
    // Waits until the server acknowledged `command` (its reply code), at most `timeout`.
    bool await_reply(std::uint8_t command, std::chrono::milliseconds timeout);
    void require_open() const;

    std::string url_;
    detail::net::Socket fd_ = detail::net::NO_SOCKET;
    std::uint32_t baud_ = 0;
    telnet::Decoder decoder_;
    telnet::Bytes rx_;
    std::size_t rx_head_ = 0;
    std::set<std::uint8_t> local_enabled_;   // options we agreed to (server sent DO)
    std::set<std::uint8_t> remote_enabled_;  // options the server agreed to (server sent WILL)
    std::set<std::uint8_t> refused_;         // our requests the server refused
    std::set<std::uint8_t> replies_;         // COM-PORT-OPTION reply codes seen
};

}  // namespace serial

#pragma once
// A raw TCP link to a serial bridge: "socket://host:port". No speed or modem-line control
// travels over it; the speed is remembered only.
#include "serial/net.h"
#include "serial/port.h"

namespace serial {

class SocketPort : public Port {
  public:
    SocketPort(const std::string& url, std::uint32_t baud);
    ~SocketPort() override;
    SocketPort(const SocketPort&) = delete;
    SocketPort& operator=(const SocketPort&) = delete;

    const std::string& name() const override { return url_; }
    void set_baud(std::uint32_t baud) override { baud_ = baud; }
    std::uint32_t baud() const override { return baud_; }
    void write(std::span<const std::uint8_t> data) override;
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    void discard_input() override;
    bool set_dtr(bool) override { return false; }
    bool set_rts(bool) override { return false; }
    bool set_dtr_rts(bool, bool) override { return false; }
    void close() override;

  private:
    void require_open() const;
    std::string url_;
    detail::net::Socket fd_ = detail::net::NO_SOCKET;
    std::uint32_t baud_ = 0;
};

}  // namespace serial

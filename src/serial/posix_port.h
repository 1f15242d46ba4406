#pragma once
// A local serial device or pseudo-terminal through termios: raw 8N1, no flow control, modem
// lines by ioctl, an exclusive lock so that two tools never share a port.
#include "serial/port.h"

namespace serial {

class PosixPort : public Port {
  public:
    // Opens and locks `path` at `baud`. Throws PortError with a hint on failure.
    PosixPort(const std::string& path, std::uint32_t baud);
    ~PosixPort() override;
    PosixPort(const PosixPort&) = delete;
    PosixPort& operator=(const PosixPort&) = delete;

    const std::string& name() const override { return path_; }
    void set_baud(std::uint32_t baud) override;
    std::uint32_t baud() const override { return baud_; }
    void write(std::span<const std::uint8_t> data) override;
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    void discard_input() override;
    bool set_dtr(bool asserted) override;
    bool set_rts(bool asserted) override;
    bool set_dtr_rts(bool dtr, bool rts) override;
    void close() override;

  private:
    bool change_modem_bits(int bits, bool asserted);
    void require_open() const;

    std::string path_;
    int fd_ = -1;
    std::uint32_t baud_ = 0;
};

}  // namespace serial

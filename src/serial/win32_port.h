#pragma once
// A COM port on Windows ("COM5", "com12", "\\.\COM12"): raw 8N1 without flow control, overlapped
// I/O so that every read and write has a deadline, modem lines one at a time in the order the
// USB-serial drivers need.
#include "serial/port.h"
#include "serial/win32_serial_api.h"

namespace serial {

class Win32Port : public Port {
  public:
    // Opens `name` at `baud` through `api` (the system's calls unless a test substitutes them).
    // Throws PortError with a hint on failure.
    Win32Port(const std::string& name, std::uint32_t baud,
              const Win32SerialApi& api = system_serial_api());
    ~Win32Port() override;
    Win32Port(const Win32Port&) = delete;
    Win32Port& operator=(const Win32Port&) = delete;

    const std::string& name() const override { return name_; }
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
    void configure(std::uint32_t baud);
    // Bytes the driver holds for us; throws when the port is gone.
    std::size_t queued_input();
    // One overlapped read of `count` bytes waiting at most `wait`; returns what arrived.
    std::size_t read_overlapped(std::uint8_t* into, std::size_t count,
                                std::chrono::milliseconds wait);
    // EscapeCommFunction; false when the port has no modem lines.
    bool escape(DWORD function);
    [[noreturn]] void fail(const char* doing, DWORD error) const;
    void require_open() const;

    const Win32SerialApi& api_;
    std::string name_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE read_event_ = nullptr;
    HANDLE write_event_ = nullptr;
    std::uint32_t baud_ = 0;
    bool dtr_ = false;
};

// "COM5" and "com5" become "\\.\COM5" (the only form Windows accepts from COM10 on); a name
// already in the device namespace stays as it is.
std::wstring win32_device_path(const std::string& name);

}  // namespace serial

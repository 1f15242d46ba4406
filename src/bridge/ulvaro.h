#pragma once
// Ulvaro: the client of the PIC bridge protocol (docs/bridge-protocol.md) on a serial port.
//
// Each request is one 5-byte frame; the bridge answers with a 9-byte frame over USB, readable
// whatever line speed the port is set to. Before a request the client throws away whatever the
// module printed in the meantime, and while it waits it skips everything that is not a valid
// reply to the command it sent (boot log, garbage from a speed mismatch). Every wait is bounded.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bridge/bridge.h"
#include "common/errors.h"
#include "serial/port.h"

namespace bridge {

// A bridge that does not answer a request, answers it with an error, or cannot be reached.
class BridgeError : public updater::Failure {
  public:
    using updater::Failure::Failure;
};

constexpr std::uint8_t FRAME_START = 0x1B;
constexpr std::uint8_t REQUEST_MARKER = 0x55;
constexpr std::uint8_t REPLY_MARKER = 0x75;
constexpr std::size_t REQUEST_LEN = 5;
constexpr std::size_t REPLY_LEN = 9;
constexpr std::uint8_t STATUS_DONE = '0';
constexpr std::uint8_t STATUS_UNKNOWN_COMMAND = 'E';

namespace command {
constexpr std::uint8_t PRODUCT_ID = 'I';
constexpr std::uint8_t HW_VERSION = 'H';
constexpr std::uint8_t FW_VERSION = 'F';
constexpr std::uint8_t ENTER_PROGRAMMING = 'P';
constexpr std::uint8_t LEAVE_PROGRAMMING = 'X';
constexpr std::uint8_t RESET_MODULE = 'R';
}  // namespace command

// The request frame for `cmd` with its argument ('0' or '1').
std::array<std::uint8_t, REQUEST_LEN> request_frame(std::uint8_t cmd, std::uint8_t arg = '0');

struct Reply {
    std::uint8_t command = 0;
    std::uint8_t status = 0;
    std::uint16_t value = 0;
};

// Reads a reply frame from exactly REPLY_LEN bytes; nothing when they are not a well-formed
// reply (start, marker, upper-case hex digits, checksum).
std::optional<Reply> parse_reply(std::span<const std::uint8_t> frame);

// How long the client waits. The defaults follow the protocol's timing rules.
struct UlvaroTiming {
    // Detection: a bridge answers within 10 ms; a port that stays silent this long has none.
    std::chrono::milliseconds detect{100};
    int detect_attempts = 2;
    // Every other request.
    std::chrono::milliseconds reply{500};
    // After entering programming mode: time for the module's download banner to arrive so it
    // can be thrown away before the loader synchronises.
    std::chrono::milliseconds settle{60};
};

// The clock the client waits by; tests hand in a virtual one.
struct UlvaroClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static UlvaroClock real();
};

class Ulvaro : public Bridge {
  public:
    using PortOpener = std::function<std::unique_ptr<serial::Port>()>;

    // A bridge on the named port (a device path, rfc2217:// or socket://). The port is opened at
    // the first request and stays open until close().
    explicit Ulvaro(const std::string& port);
    Ulvaro(std::string port_name, PortOpener open, UlvaroTiming timing = {},
           UlvaroClock clock = UlvaroClock::real());
    ~Ulvaro() override;
    Ulvaro(const Ulvaro&) = delete;
    Ulvaro& operator=(const Ulvaro&) = delete;

    // True when a bridge answers the firmware version request within the detection time.
    // Failing to open the port is a failure, not "no bridge".
    bool isdetected() override;
    int read_product_id() override;
    int read_hw_version() override;
    int read_fw_version() override;
    void enter_vorlix_programming_mode() override;
    void exit_vorlix_programming_mode(bool reset) override;
    void reset_vorlix_module() override;
    void close() override;

  private:
    serial::Port& port();
    // Sends a request and waits for its reply; nothing when no valid reply came in time.
    std::optional<Reply> exchange(std::uint8_t cmd, std::uint8_t arg,
                                  std::chrono::milliseconds timeout);
    // As exchange, but a missing reply or an error status is a BridgeError.
    std::uint16_t request(std::uint8_t cmd, std::uint8_t arg = '0');
    void drain_input();

    std::string port_name_;
    PortOpener open_;
    UlvaroTiming timing_;
    UlvaroClock clock_;
    std::unique_ptr<serial::Port> port_;
};

}  // namespace bridge

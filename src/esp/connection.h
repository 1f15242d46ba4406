#pragma once
// Command and response over SLIP on a serial port: one request, the reply matched to it by
// opcode, its status bytes checked in the form of whoever answers (ROM or stub). Also the raw
// frames of the stub's data stream.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "esp/clock.h"
#include "esp/loader.h"
#include "esp/protocol.h"
#include "esp/slip.h"
#include "serial/port.h"

namespace esp {

// Who answers: the ROM loader ends a reply with 4 status bytes, the flasher stub with 2.
enum class StatusForm { Rom, Stub };

struct Reply {
    std::uint32_t value = 0;  // meaningful for READ_REG (and SYNC) only
    Bytes data;               // response data without the status bytes
};

// Checks the status bytes that follow `expected` bytes of response data and returns the data.
// Short error replies (data missing, failing status first) are understood. Throws FlasherError
// naming the command and the error.
Reply check_status(const proto::Response& response, StatusForm form, std::size_t expected);

class Connection {
  public:
    Connection(std::unique_ptr<serial::Port> port, Clock& clock);

    serial::Port& port() { return *port_; }
    Clock& clock() { return clock_; }
    bool is_open() const { return port_ != nullptr; }

    void send(std::uint8_t op, std::span<const std::uint8_t> payload, std::uint32_t checksum = 0);
    // The next response to `op` within `timeout` (other frames and garbled replies are
    // skipped), or nothing.
    std::optional<proto::Response> try_receive(std::uint8_t op, Seconds timeout);
    // As try_receive; a missing reply is a FlasherError "Timed out waiting for ...".
    proto::Response receive(std::uint8_t op, Seconds timeout);
    // Request, reply and status check in one. The timeout also covers sending the request over
    // the line at the port's speed.
    Reply command(std::uint8_t op, std::span<const std::uint8_t> payload, StatusForm form,
                  Seconds timeout, std::uint32_t checksum = 0, std::size_t expected = 0);
    // The second half of command(): the reply to a request of `payload_size` bytes sent
    // earlier with send(), so that the host can work while the request crosses the line.
    // A reply the line garbled, with no valid one within a short grace after it, is a
    // GarbledReply rather than a wait for the whole timeout.
    Reply finish(std::uint8_t op, std::size_t payload_size, StatusForm form, Seconds timeout,
                 std::size_t expected = 0);

    // Raw frames of the stub's READ_FLASH stream and the stub's greeting.
    std::optional<Bytes> read_frame(Seconds timeout);
    void write_frame(std::span<const std::uint8_t> payload);

    // Drops everything that has arrived and not been used (noise is kept for take_noise),
    // reading at most MAX_FLUSH_BYTES for at most MAX_FLUSH_TIME.
    void flush_input();
    static constexpr std::size_t MAX_FLUSH_BYTES = 256 * 1024;
    static constexpr std::chrono::milliseconds MAX_FLUSH_TIME{250};
    // Text seen outside frames since the last call (boot log, application output).
    std::string take_noise();
    // Total bytes received since the connection was made.
    std::size_t bytes_received() const { return bytes_received_; }

    void close();

  private:
    struct Received {
        std::optional<proto::Response> response;
        bool garbled = false;  // a garbled reply to the command came, and no valid one
    };
    Received receive_reply(std::uint8_t op, Seconds timeout);
    std::optional<Bytes> next_frame(Clock::time_point deadline);
    void feed(std::size_t n);
    Seconds wire_time(std::size_t bytes) const;

    std::unique_ptr<serial::Port> port_;
    Clock& clock_;
    // Resynchronising: a reply whose end the line garbled must not take the next frame with it.
    SlipDecoder decoder_{true};
    std::vector<std::uint8_t> buffer_;
    std::string noise_;
    std::size_t bytes_received_ = 0;
};

}  // namespace esp

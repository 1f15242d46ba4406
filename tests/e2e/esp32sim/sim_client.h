#pragma once
// Talks to esp32sim as a client would: over its pseudo-terminal or its RFC 2217 port. Every wait
// has a deadline. (e2e::SimLauncher starts and ends the process.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "esp/protocol.h"
#include "esp/slip.h"

namespace esp32sim::e2e {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A byte pipe to the module: a pseudo-terminal or a TCP connection (RFC 2217).
class Client {
  public:
    virtual ~Client() = default;
    virtual void write(const Bytes& bytes) = 0;
    // Whatever arrives within `timeout` (returns early once `enough` bytes are there).
    virtual Bytes read(std::chrono::milliseconds timeout, std::size_t enough = SIZE_MAX) = 0;

    void command(std::uint8_t op, const Bytes& payload, std::uint32_t checksum = 0);
    // Frames arriving within `timeout` (at least `count` frames ends the wait early).
    std::vector<Bytes> frames(std::size_t count, std::chrono::milliseconds timeout = 2000ms);
    std::vector<esp::proto::Response> responses(std::size_t count,
                                                std::chrono::milliseconds timeout = 2000ms);
    // SYNC; the value of the replies (nullopt: fewer than 8 replies).
    std::optional<std::uint32_t> sync();
    // MEM_BEGIN/MEM_DATA/MEM_END with the embedded stub; true on "OHAI".
    bool upload_stub();

    static Bytes words(std::initializer_list<std::uint32_t> ws);

  private:
    esp::SlipDecoder decoder_;
};

class PtyClient : public Client {
  public:
    explicit PtyClient(const std::string& path, unsigned baud = 115200);
    ~PtyClient() override;
    void set_baud(unsigned baud);
    void write(const Bytes& bytes) override;
    Bytes read(std::chrono::milliseconds timeout, std::size_t enough = SIZE_MAX) override;
    // True when the other side closed the terminal (read gives EIO or end of file).
    bool hung_up(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

std::string temp_path(const std::string& name);

}  // namespace esp32sim::e2e

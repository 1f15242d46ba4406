/*
 * Runs the whole exchange synchronously on the caller's thread. write() decodes frames and calls
 * the handler before it returns, and the handler queues its answer in rx_, so the reply is waiting
 * by the next read(). The client and the port must share one FakeClock, or the timeouts spent in
 * read() would not show in the client's deadlines.
 */
#pragma once
// An in-memory serial port driven by a script: every command frame the client writes goes to
// a handler that queues the module's answer. Time is fake: a read that finds nothing advances
// the clock by its whole timeout, so retries and timeouts run instantly.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "esp/clock.h"
#include "esp/protocol.h"
#include "esp/slip.h"
#include "serial/port.h"

namespace esp_test {

using esp::Bytes;

class FakeClock : public esp::Clock {
  public:
    time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds d) override { now_ += d; }

  private:
    time_point now_{};
};

class ScriptedPort : public serial::Port {
  public:
    using CommandHandler = std::function<void(const esp::proto::Command&, ScriptedPort&)>;
    using FrameHandler = std::function<void(const Bytes&, ScriptedPort&)>;

    // The clock is held by reference and must outlive the port. Without on_raw_frame, frames that
    // are not commands are recorded but get no answer.
    ScriptedPort(FakeClock& clock, CommandHandler on_command, FrameHandler on_raw_frame = {})
        : clock_(clock), on_command_(std::move(on_command)), on_raw_(std::move(on_raw_frame)) {}

    // What the client sent, in order.
    std::vector<esp::proto::Command> commands;
    std::vector<Bytes> raw_frames;
    // While false, set_dtr() and set_rts() return false and record nothing, as on a port without
    // those lines.
    bool modem_lines = false;
    std::vector<std::string> line_changes;  // "DTR 1", "RTS 0", ...

    // Queue a response frame.
    void reply(std::uint8_t op, std::uint32_t value, const Bytes& data) {
        queue(esp::slip_encode(esp::proto::response_packet(op, value, data)));
    }
    void rom_ok(std::uint8_t op, std::uint32_t value = 0, Bytes data = {}) {
        // The ROM's status is four bytes after the data, the stub's two; all zeros mean success.
        data.insert(data.end(), {0, 0, 0, 0});
        reply(op, value, data);
    }
    void stub_ok(std::uint8_t op, std::uint32_t value = 0, Bytes data = {}) {
        data.insert(data.end(), {0, 0});
        reply(op, value, data);
    }
    void frame(const Bytes& payload) { queue(esp::slip_encode(payload)); }
    // Sent without SLIP framing, as boot text is.
    void text(const std::string& s) { queue(Bytes(s.begin(), s.end())); }
    void queue(const Bytes& bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }

    // Retries count separately, since each command that arrives is recorded.
    std::size_t count(std::uint8_t op) const {
        std::size_t n = 0;
        for (const auto& c : commands) {
            n += c.op == op;
        }
        return n;
    }

    // serial::Port
    const std::string& name() const override { return name_; }
    void set_baud(std::uint32_t baud) override { baud_ = baud; }
    std::uint32_t baud() const override { return baud_; }
    void write(std::span<const std::uint8_t> data) override {
        decoder_.feed(data);
        // One write may hold several frames or only part of one; the loop drains the complete ones
        // and the decoder keeps the rest for the next write.
        while (auto f = decoder_.next_frame()) {
            if (auto cmd = esp::proto::parse_command(*f)) {
                // Recorded before the handler runs, so a command that gets no answer is still
                // listed.
                commands.push_back(*cmd);
                on_command_(*cmd, *this);
            } else {
                raw_frames.push_back(*f);
                if (on_raw_) {
                    on_raw_(*f, *this);
                }
            }
        }
    }
    std::size_t read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        // Only an empty queue costs time. With data waiting, read() returns at once with what
        // fits, even if that is less than the buffer.
        if (rx_.empty()) {
            clock_.sleep(timeout);
            return 0;
        }
        std::size_t n = std::min(buffer.size(), rx_.size());
        std::copy_n(rx_.begin(), n, buffer.begin());
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    // Drops answers that are already queued, such as the spare SYNC replies; the record of what
    // was sent stays.
    void discard_input() override { rx_.clear(); }
    bool set_dtr(bool on) override { return line("DTR", on); }
    bool set_rts(bool on) override { return line("RTS", on); }
    void close() override {}

  private:
    bool line(const char* which, bool on) {
        if (modem_lines) {
            line_changes.push_back(std::string(which) + (on ? " 1" : " 0"));
        }
        return modem_lines;
    }

    FakeClock& clock_;
    CommandHandler on_command_;
    FrameHandler on_raw_;
    std::string name_ = "scripted";
    std::uint32_t baud_ = 115200;
    esp::SlipDecoder decoder_;
    std::deque<std::uint8_t> rx_;
};

}  // namespace esp_test

#include "esp/connection.h"

#include <fmt/format.h>

#include "esp/timeouts.h"

namespace esp {
namespace {

// Frames skipped while waiting for one reply before the stream is declared out of step.
constexpr int MAX_SKIPPED_FRAMES = 100;
constexpr std::size_t MAX_NOISE = 16 * 1024;

[[noreturn]] void fail_status(const proto::Response& r, StatusForm form, std::uint8_t first,
                              std::uint8_t second) {
    std::string_view meaning =
        form == StatusForm::Rom ? proto::rom_error_text(second) : proto::stub_error_text(first);
    throw ModuleError(fmt::format("{} failed: {} (status {:02X} {:02X})", proto::op_name(r.op),
                                  meaning, first, second));
}

}  // namespace

Reply check_status(const proto::Response& r, StatusForm form, std::size_t expected) {
    const std::size_t status_len =
        form == StatusForm::Rom ? proto::ROM_STATUS_LEN : proto::STUB_STATUS_LEN;
    if (r.data.size() < expected + status_len) {
        // A failing command may leave out its data and send only the status bytes.
        if (r.data.size() >= 2 && r.data[0] != 0) {
            fail_status(r, form, r.data[0], r.data[1]);
        }
        throw FlasherError(fmt::format("{} failed: only got {} bytes of response, expected {}",
                                       proto::op_name(r.op), r.data.size(), expected + status_len));
    }
    if (r.data[expected] != 0) {
        fail_status(r, form, r.data[expected], r.data[expected + 1]);
    }
    Reply reply;
    reply.value = r.value;
    reply.data.assign(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(expected));
    return reply;
}

Connection::Connection(std::unique_ptr<serial::Port> port, Clock& clock)
    : port_(std::move(port)), clock_(clock), buffer_(8192) {}

Seconds Connection::wire_time(std::size_t bytes) const {
    // 10 bits per byte on an 8N1 line.
    std::uint32_t baud = port_->baud() ? port_->baud() : proto::ROM_BAUD;
    return Seconds(static_cast<double>(bytes) * 10.0 / baud);
}

void Connection::send(std::uint8_t op, std::span<const std::uint8_t> payload,
                      std::uint32_t checksum) {
    port_->write(slip_encode(proto::command_packet(op, payload, checksum)));
}

void Connection::feed(std::size_t n) {
    bytes_received_ += n;
    decoder_.feed(std::span(buffer_.data(), n));
    noise_ += decoder_.take_noise();
    if (noise_.size() > MAX_NOISE) {
        noise_.erase(0, noise_.size() - MAX_NOISE);
    }
}

std::optional<Bytes> Connection::next_frame(Clock::time_point deadline) {
    for (;;) {
        if (auto frame = decoder_.next_frame()) {
            return frame;
        }
        auto now = clock_.now();
        if (now >= deadline) {
            return std::nullopt;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        std::size_t n = port_->read(buffer_, left);
        if (n > 0) {
            feed(n);
        }
    }
}

namespace {

// A reply to `op` that cannot be whole: a closed frame whose length disagrees with its header,
// or an unfinished one that already holds every byte its header announced, so that its closing
// 0xC0 is overdue. (An unfinished frame shorter than that is a reply still on its way: a stub
// may send the header of a long erase's reply first and the rest when it is done.)
bool garbled_reply_to(std::span<const std::uint8_t> frame, std::uint8_t op, bool closed) {
    if (frame.size() < proto::HEADER_LEN || frame[0] != proto::DIRECTION_RESPONSE ||
        frame[1] != op) {
        return false;
    }
    const std::size_t whole = proto::HEADER_LEN + (frame[2] | (frame[3] << 8));
    return closed ? frame.size() != whole : frame.size() >= whole;
}

}  // namespace

Connection::Received Connection::receive_reply(std::uint8_t op, Seconds timeout) {
    using Duration = Clock::time_point::duration;
    const auto deadline = clock_.now() + std::chrono::duration_cast<Duration>(timeout);
    std::optional<Clock::time_point> garbled_at;
    int skipped = 0;
    for (;;) {
        while (auto frame = decoder_.next_frame()) {
            auto response = proto::parse_response(*frame);
            if (response && response->op == op && !garbled_reply_to(*frame, op, true)) {
                return {std::move(response), false};
            }
            if (garbled_reply_to(*frame, op, true)) {
                garbled_at = garbled_at.value_or(clock_.now());
            } else if (++skipped >= MAX_SKIPPED_FRAMES) {
                // A late reply to an earlier command, a repeated SYNC reply, or line noise; but
                // not without end.
                throw FlasherError(
                    fmt::format("Response to {} doesn't match the request: {} unrelated "
                                "frames received",
                                proto::op_name(op), MAX_SKIPPED_FRAMES));
            }
        }
        const auto now = clock_.now();
        if (!garbled_at && garbled_reply_to(decoder_.partial(), op, false)) {
            garbled_at = now;
        }
        // After a garbled reply only a short grace is left for a valid one (a repeat), not
        // the rest of a wait that may be minutes long.
        const auto limit =
            garbled_at ? std::min(deadline, *garbled_at + std::chrono::duration_cast<Duration>(
                                                              timeouts::GARBLED_REPLY_GRACE))
                       : deadline;
        if (now >= limit) {
            return {std::nullopt, garbled_at.has_value()};
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
        std::size_t n = port_->read(buffer_, left);
        if (n > 0) {
            feed(n);
        }
    }
}

std::optional<proto::Response> Connection::try_receive(std::uint8_t op, Seconds timeout) {
    return receive_reply(op, timeout).response;
}

proto::Response Connection::receive(std::uint8_t op, Seconds timeout) {
    auto response = try_receive(op, timeout);
    if (!response) {
        throw FlasherError(fmt::format("Timed out waiting for the response to {} after {:.1f} s",
                                       proto::op_name(op), timeout.count()));
    }
    return *response;
}

Reply Connection::command(std::uint8_t op, std::span<const std::uint8_t> payload, StatusForm form,
                          Seconds timeout, std::uint32_t checksum, std::size_t expected) {
    send(op, payload, checksum);
    return finish(op, payload.size(), form, timeout, expected);
}

Reply Connection::finish(std::uint8_t op, std::size_t payload_size, StatusForm form,
                         Seconds timeout, std::size_t expected) {
    // The port may still be sending the request when the wait starts.
    Seconds wait = timeout + wire_time(payload_size + proto::HEADER_LEN + 2);
    auto received = receive_reply(op, wait);
    if (!received.response) {
        if (received.garbled) {
            throw GarbledReply(
                fmt::format("The reply to {} arrived garbled (the line corrupted its end), so "
                            "whether the module carried the command out is unknown",
                            proto::op_name(op)));
        }
        throw FlasherError(fmt::format("Timed out waiting for the response to {} after {:.1f} s",
                                       proto::op_name(op), timeout.count()));
    }
    return check_status(*received.response, form, expected);
}

std::optional<Bytes> Connection::read_frame(Seconds timeout) {
    return next_frame(clock_.now() +
                      std::chrono::duration_cast<Clock::time_point::duration>(timeout));
}

void Connection::write_frame(std::span<const std::uint8_t> payload) {
    port_->write(slip_encode(payload));
}

void Connection::flush_input() {
    // Keep what is already there as noise (a boot log), then drop it. A peer that keeps
    // sending (a network port flooding junk) would hold this loop for as long as it sends, so
    // the drain stops after a boot log's worth of bytes or time; what is still coming then is
    // the next command's problem, and every command has its own timeout.
    const auto deadline = clock_.now() + MAX_FLUSH_TIME;
    std::size_t drained = 0;
    std::size_t n;
    while (drained < MAX_FLUSH_BYTES && clock_.now() < deadline &&
           (n = port_->read(buffer_, std::chrono::milliseconds(0))) > 0) {
        feed(n);
        drained += n;
    }
    port_->discard_input();
    std::string kept = noise_;
    decoder_.reset();
    noise_ = std::move(kept);
}

std::string Connection::take_noise() {
    std::string out;
    out.swap(noise_);
    return out;
}

void Connection::close() {
    if (port_) {
        port_->close();
        port_.reset();
    }
}

}  // namespace esp

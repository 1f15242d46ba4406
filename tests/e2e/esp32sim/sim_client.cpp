/*
 * Drives the simulated module from the test side. A command is packed, SLIP-encoded and handed to
 * the virtual `write`; replies come back through the virtual `read` into one shared `decoder_`,
 * which cuts the byte stream into frames. Bytes of an unfinished frame stay in that decoder
 * between calls, so the order of calls matters: collect the replies to one command before sending
 * the next. The second half implements the byte pipe over a non-blocking terminal descriptor,
 * where `poll` does the waiting.
 */
#include "sim_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "esp/stub_image.h"
#include "support/temp_dir.h"

namespace esp32sim::e2e {

namespace proto = esp::proto;

// One scratch directory per test process, removed when the process ends.
std::string temp_path(const std::string& name) {
    static const testing_support::TempDir scratch("esp32sim-e2e");
    return (scratch / name).string();
}

Bytes Client::words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (auto w : ws) {
        proto::put_u32(b, w);
    }
    return b;
}

void Client::command(std::uint8_t op, const Bytes& payload, std::uint32_t checksum) {
    write(esp::slip_encode(proto::command_packet(op, payload, checksum)));
}

// May return more than `count` frames: if one read delivers three and one was asked for, all three
// come back and none is left for the next call.
std::vector<Bytes> Client::frames(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Bytes> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        // Draining comes before the deadline test, so frames completed by the last read still
        // count.
        while (auto f = decoder_.next_frame()) {
            out.push_back(*f);
        }
        if (out.size() >= count) {
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // This `read` gathers for its whole time, so the 50 ms slice bounds how late a complete
        // set is noticed.
        decoder_.feed(read(std::min(left, 50ms)));
    }
    decoder_.take_noise();
    return out;
}

// `count` is a number of frames, not of parsed responses: a frame that does not parse uses up a
// place and is dropped.
std::vector<proto::Response> Client::responses(std::size_t count,
                                               std::chrono::milliseconds timeout) {
    std::vector<proto::Response> out;
    for (const auto& f : frames(count, timeout)) {
        if (auto r = proto::parse_response(f)) {
            out.push_back(*r);
        }
    }
    return out;
}

std::optional<std::uint32_t> Client::sync() {
    command(proto::SYNC, proto::sync_payload());
    auto r = responses(8, 1000ms);
    if (r.size() < 8) {
        return std::nullopt;
    }
    return r[0].value;
}

bool Client::upload_stub() {
    const auto& stub = esp::esp32_stub();
    auto segment = [&](const Bytes& seg, std::uint32_t address) {
        // Rounds up: 0x1801 bytes give 0x3000 / 0x1800 = 2 blocks, the second of one byte. An
        // empty segment gives 0 and sends no data.
        std::uint32_t blocks = static_cast<std::uint32_t>((seg.size() + 0x17FF) / 0x1800);
        command(proto::MEM_BEGIN,
                words({static_cast<std::uint32_t>(seg.size()), blocks, 0x1800, address}));
        responses(1);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            std::span<const std::uint8_t> block(
                seg.data() + i * 0x1800, std::min<std::size_t>(0x1800, seg.size() - i * 0x1800));
            command(proto::MEM_DATA, proto::data_payload(block, i), proto::checksum(block));
            responses(1);
        }
    };
    segment(stub.text, stub.text_start);
    segment(stub.data, stub.data_start);
    command(proto::MEM_END, words({0, stub.entry}));
    // Raw frames, because the second one is a bare greeting to compare byte for byte; the first
    // answers MEM_END.
    auto f = frames(2);
    return f.size() == 2 && f[1] == Bytes{'O', 'H', 'A', 'I'};
}

namespace {
speed_t speed_constant(unsigned baud) {
    switch (baud) {
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            throw std::invalid_argument("unsupported test speed");
    }
}
}  // namespace

PtyClient::PtyClient(const std::string& path, unsigned baud) {
    // O_NONBLOCK keeps `read` and `write` from outlasting their deadlines; O_NOCTTY stops the
    // terminal from becoming the controlling one.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    set_baud(baud);
    ::tcflush(fd_, TCIFLUSH);
}

PtyClient::~PtyClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void PtyClient::set_baud(unsigned baud) {
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, speed_constant(baud));
    ::cfsetospeed(&t, speed_constant(baud));
    ::tcsetattr(fd_, TCSANOW, &t);
}

void PtyClient::write(const Bytes& bytes) {
    std::size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        // The terminal may accept only part of the bytes, so `done` marks where the next attempt
        // resumes.
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
}

// `enough` is a threshold, not a cap: with 1, a single pass can still return up to 4096 bytes.
Bytes PtyClient::read(std::chrono::milliseconds timeout, std::size_t enough) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < enough) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than 1 ms left counts as expired.
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::uint8_t buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Consumes and discards pending input while it waits, so call it only when no more replies are
// needed.
bool PtyClient::hung_up(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            std::uint8_t buf[256];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // POLLHUP is reported even though only POLLIN was requested. Other read errors, such
            // as EAGAIN, keep the loop waiting.
            if (n == 0 || (n < 0 && errno == EIO) || (p.revents & POLLHUP)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace esp32sim::e2e

#include "bridge/ulvaro.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace bridge {
namespace {

// The module's UART starts at this speed; the bridge's own replies do not depend on it.
constexpr std::uint32_t OPEN_BAUD = 115200;
// Bound on the reads that empty the input before a request, for a module that never stops
// printing.
constexpr int MAX_DRAIN_READS = 64;

std::optional<unsigned> hex_value(std::uint8_t digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    return std::nullopt;
}

std::string request_name(std::uint8_t cmd) {
    switch (cmd) {
        case command::PRODUCT_ID:
            return "product id";
        case command::HW_VERSION:
            return "hardware version";
        case command::FW_VERSION:
            return "firmware version";
        case command::ENTER_PROGRAMMING:
            return "enter programming mode";
        case command::LEAVE_PROGRAMMING:
            return "leave programming mode";
        case command::RESET_MODULE:
            return "reset module";
        default:
            return fmt::format("0x{:02X}", cmd);
    }
}

// Takes the first valid reply to `cmd` out of `pending`, dropping everything before it. Bytes
// that may still be the start of a reply stay for the next read.
std::optional<Reply> take_reply(std::vector<std::uint8_t>& pending, std::uint8_t cmd) {
    std::size_t keep_from = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i] != FRAME_START) {
            continue;
        }
        if (i + 1 == pending.size()) {
            keep_from = i;  // a start byte whose marker has not arrived yet
            break;
        }
        if (pending[i + 1] != REPLY_MARKER) {
            continue;
        }
        if (pending.size() - i < REPLY_LEN) {
            keep_from = i;  // a reply still arriving
            break;
        }
        auto reply = parse_reply(std::span(pending).subspan(i, REPLY_LEN));
        if (reply && reply->command == cmd) {
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(i + REPLY_LEN));
            return reply;
        }
        // Not our reply (noise that happens to look like a start, or a damaged frame): look
        // again from the next byte, since a real reply may begin inside it.
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(keep_from));
    return std::nullopt;
}

}  // namespace

std::array<std::uint8_t, REQUEST_LEN> request_frame(std::uint8_t cmd, std::uint8_t arg) {
    return {FRAME_START, REQUEST_MARKER, cmd, arg,
            static_cast<std::uint8_t>(cmd ^ arg ^ REQUEST_MARKER)};
}

std::optional<Reply> parse_reply(std::span<const std::uint8_t> frame) {
    if (frame.size() != REPLY_LEN || frame[0] != FRAME_START || frame[1] != REPLY_MARKER) {
        return std::nullopt;
    }
    std::uint8_t checksum = 0;
    for (std::size_t i = 2; i < REPLY_LEN - 1; ++i) {
        checksum ^= frame[i];
    }
    if (checksum != frame[REPLY_LEN - 1]) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = 4; i < 8; ++i) {
        auto digit = hex_value(frame[i]);
        if (!digit) {
            return std::nullopt;
        }
        value = value * 16 + *digit;
    }
    return Reply{frame[2], frame[3], static_cast<std::uint16_t>(value)};
}

UlvaroClock UlvaroClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }};
}

Ulvaro::Ulvaro(const std::string& port)
    : Ulvaro(port, [port] { return serial::open_port(port, OPEN_BAUD); }) {}

Ulvaro::Ulvaro(std::string port_name, PortOpener open, UlvaroTiming timing, UlvaroClock clock)
    : port_name_(std::move(port_name)),
      open_(std::move(open)),
      timing_(timing),
      clock_(std::move(clock)) {}

Ulvaro::~Ulvaro() {
    try {
        close();
    } catch (...) {
        // Releasing the port is best effort here.
    }
}

serial::Port& Ulvaro::port() {
    if (!port_) {
        port_ = open_();
    }
    return *port_;
}

void Ulvaro::close() {
    if (port_) {
        auto port = std::move(port_);
        port->close();
    }
}

void Ulvaro::drain_input() {
    serial::Port& p = port();
    std::array<std::uint8_t, 256> buffer{};
    for (int i = 0; i < MAX_DRAIN_READS; ++i) {
        if (p.read(buffer, std::chrono::milliseconds(0)) == 0) {
            break;
        }
    }
    p.discard_input();
}

std::optional<Reply> Ulvaro::exchange(std::uint8_t cmd, std::uint8_t arg,
                                      std::chrono::milliseconds timeout) {
    // Whatever arrived before the request (boot log, an old reply) cannot be its answer.
    drain_input();
    const auto frame = request_frame(cmd, arg);
    port().write(frame);

    const auto deadline = clock_.now() + timeout;
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 256> buffer{};
    while (true) {
        if (auto reply = take_reply(pending, cmd)) {
            return reply;
        }
        const auto now = clock_.now();
        if (now >= deadline) {
            return std::nullopt;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        std::size_t n = port().read(buffer, left);
        pending.insert(pending.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

std::uint16_t Ulvaro::request(std::uint8_t cmd, std::uint8_t arg) {
    auto reply = exchange(cmd, arg, timing_.reply);
    if (!reply) {
        throw BridgeError(
            fmt::format("No reply from the PIC bridge on {} to the {} request "
                        "within {} ms",
                        port_name_, request_name(cmd), timing_.reply.count()));
    }
    if (reply->status == STATUS_UNKNOWN_COMMAND) {
        throw BridgeError(fmt::format("The PIC bridge on {} does not know the {} request",
                                      port_name_, request_name(cmd)));
    }
    if (reply->status != STATUS_DONE) {
        throw BridgeError(
            fmt::format("The PIC bridge on {} refused the {} request (status 0x{:02X})", port_name_,
                        request_name(cmd), reply->status));
    }
    return reply->value;
}

bool Ulvaro::isdetected() {
    // A bare module ignores the request, and a module printing its boot log does not delay the
    // bridge's answer, so silence for the detection time means there is no bridge. One more
    // attempt covers a reply lost while the host was busy.
    for (int attempt = 0; attempt < std::max(1, timing_.detect_attempts); ++attempt) {
        if (exchange(command::FW_VERSION, '0', timing_.detect)) {
            return true;
        }
    }
    return false;
}

int Ulvaro::read_product_id() {
    return request(command::PRODUCT_ID);
}

int Ulvaro::read_hw_version() {
    return request(command::HW_VERSION);
}

int Ulvaro::read_fw_version() {
    return request(command::FW_VERSION);
}

void Ulvaro::enter_vorlix_programming_mode() {
    request(command::ENTER_PROGRAMMING);
    // The module restarts after the reply and prints its download banner: let it arrive and
    // throw it away so the loader starts on a quiet line.
    clock_.sleep(timing_.settle);
    drain_input();
}

void Ulvaro::exit_vorlix_programming_mode(bool reset) {
    request(command::LEAVE_PROGRAMMING, reset ? '1' : '0');
}

void Ulvaro::reset_vorlix_module() {
    request(command::RESET_MODULE);
}

}  // namespace bridge

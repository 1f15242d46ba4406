/*
 * Speaks to a remote serial port over a Telnet connection, with settings and modem lines sent as
 * COM-PORT subnegotiations among the data. The constructor connects, negotiates and configures the
 * line before the port can be used. Incoming traffic goes through pump, which decodes a chunk,
 * appends plain data to rx_ and passes Telnet events to handle; that updates the option and reply
 * sets. negotiate and await_reply call pump until the set they watch changes, and read until rx_
 * holds data. Nothing runs in the background, so server messages are processed only during such
 * calls.
 */
#include "serial/rfc2217_port.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

namespace serial {
namespace {

using namespace telnet;

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};
constexpr std::chrono::milliseconds NEGOTIATION_TIMEOUT{3000};
// How long set_baud waits for a confirmation before carrying on without it.
constexpr std::chrono::milliseconds SPEED_ACK_TIMEOUT{1000};
constexpr std::chrono::milliseconds BUSY_RETRY{2000};

// Has to match the WILL requests in negotiate: handle takes a DO for these options as the answer
// to them and sends nothing back.
bool we_offer(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}
bool we_accept_from_server(std::uint8_t option) {
    // A server that handles echo itself keeps the client from echoing locally: harmless here.
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_ECHO;
}

}  // namespace

Rfc2217Port::Rfc2217Port(const std::string& url, std::uint32_t baud) : url_(url) {
    auto where = detail::parse_host_port(url, url.substr(std::string("rfc2217://").size()));
    // A server whose port is still held by the previous client hangs up at once; that client
    // may just be going away, so try again for a moment before calling the port busy.
    const auto give_up = std::chrono::steady_clock::now() + BUSY_RETRY;
    for (;;) {
        // Stands outside the try block, so a failed connect ends the constructor at once; only a
        // false from negotiate leads to another attempt.
        fd_ = detail::tcp_connect(where, url, CONNECT_TIMEOUT);
        bool negotiated = false;
        try {
            negotiated = negotiate();
        } catch (...) {
            close();
            throw;
        }
        if (negotiated) {
            break;
        }
        close();
        // Telnet state belongs to one connection. A half-decoded sequence or an option agreed with
        // the old one would mislead the next negotiation, for instance by making it look finished
        // already.
        decoder_ = telnet::Decoder();
        local_enabled_.clear();
        remote_enabled_.clear();
        refused_.clear();
        // Tested after an attempt, so at least one is made, and the pause below keeps the retries
        // from flooding the server.
        if (std::chrono::steady_clock::now() >= give_up) {
            throw PortError(fmt::format(
                "Could not open {}: the server closed the connection. Hint: another client may "
                "be using the port; close it and try again.",
                url));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    try {
        // The server gets the same framing as a local port, 8N1 without flow control, which leaves
        // DTR and RTS free for set_dtr and set_rts.
        send_com_port(SET_DATASIZE, std::array<std::uint8_t, 1>{8});
        send_com_port(SET_PARITY, std::array<std::uint8_t, 1>{1});    // none
        send_com_port(SET_STOPSIZE, std::array<std::uint8_t, 1>{1});  // one
        send_com_port(SET_CONTROL, std::array<std::uint8_t, 1>{CONTROL_NO_FLOW_CONTROL});
        set_baud(baud);
    } catch (...) {
        close();
        throw;
    }
}

bool Rfc2217Port::negotiate() {
    Bytes hello;
    // WILL offers what we do ourselves, DO asks the same of the server. COM-PORT is only offered:
    // the server agrees with DO, which handle records in local_enabled_.
    for (std::uint8_t opt : {OPT_BINARY, OPT_SGA, OPT_COM_PORT}) {
        Bytes n = negotiation(WILL, opt);
        hello.insert(hello.end(), n.begin(), n.end());
    }
    for (std::uint8_t opt : {OPT_BINARY, OPT_SGA}) {
        Bytes n = negotiation(DO, opt);
        hello.insert(hello.end(), n.begin(), n.end());
    }
    try {
        // A send that fails this early is treated as the server hanging up, which the constructor
        // may retry.
        send_raw(hello);
    } catch (const PortError&) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + NEGOTIATION_TIMEOUT;
    // Only COM-PORT is waited for; answers about the other options are handled whenever they
    // arrive.
    while (!local_enabled_.contains(OPT_COM_PORT)) {
        // This error and the timeout below are thrown outside the inner try, so they reach the
        // user instead of being retried as a hang-up.
        if (refused_.contains(OPT_COM_PORT)) {
            throw PortError(fmt::format(
                "{} refused the COM-PORT-OPTION: the server does not speak RFC 2217. Hint: use "
                "socket:// for a raw TCP port.",
                url_));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw PortError(fmt::format(
                "Timed out waiting for {} to accept the COM-PORT-OPTION after {:.1f} s. Hint: is "
                "this an RFC 2217 server?",
                url_, NEGOTIATION_TIMEOUT.count() / 1000.0));
        }
        try {
            pump(left);
        } catch (const PortError&) {
            return false;  // hung up before agreeing to anything
        }
    }
    return true;
}

Rfc2217Port::~Rfc2217Port() {
    close();
}

void Rfc2217Port::require_open() const {
    if (fd_ == detail::net::NO_SOCKET) {
        throw PortError(fmt::format("Port {} is closed", url_));
    }
}

void Rfc2217Port::send_raw(std::span<const std::uint8_t> bytes) {
    require_open();
    detail::tcp_send_all(fd_, bytes, url_);
}

void Rfc2217Port::send_com_port(std::uint8_t command, std::span<const std::uint8_t> value) {
    // Forgets an earlier reply to the same command, so await_reply cannot mistake it for the
    // answer to this one.
    replies_.erase(static_cast<std::uint8_t>(command + SERVER_REPLY_OFFSET));
    send_raw(com_port_command(command, value));
}

// Returns the number of raw bytes received, not of data bytes: a chunk holding only negotiation
// gives a positive count while rx_ stays as it was. Callers that need data must therefore look at
// rx_.
std::size_t Rfc2217Port::pump(std::chrono::milliseconds timeout) {
    std::array<std::uint8_t, 4096> buf{};
    std::size_t n = detail::tcp_receive(fd_, buf, timeout, url_);
    // The buffer is emptied only when all of it has been read; otherwise new data is appended and
    // rx_head_ still marks the first unread byte.
    if (rx_head_ == rx_.size()) {
        rx_.clear();
        rx_head_ = 0;
    }
    decoder_.feed(std::span(buf.data(), n), rx_);
    for (const Event& e : decoder_.take_events()) {
        handle(e);
    }
    return n;
}

// Agreed options are answered only when their state changes. Confirming each repeat could make
// both sides acknowledge each other without end.
void Rfc2217Port::handle(const Event& e) {
    if (e.kind == Event::Kind::Subnegotiation) {
        // The first payload byte is the reply's command code. Only its arrival is noted; the value
        // the server reports is not kept.
        if (e.option == OPT_COM_PORT && !e.payload.empty()) {
            replies_.insert(e.payload.front());
        }
        return;
    }
    switch (e.verb) {
        case DO:
            if (local_enabled_.contains(e.option)) {
                break;
            }
            if (we_offer(e.option)) {
                local_enabled_.insert(e.option);
                // We sent WILL for every option we offer at the start, so this is the answer.
            } else {
                send_raw(negotiation(WONT, e.option));
            }
            break;
        case DONT:
            if (local_enabled_.erase(e.option) > 0) {
                send_raw(negotiation(WONT, e.option));
            }
            // Recorded even if the option was never enabled, because negotiate recognises a
            // refusal of COM-PORT by it.
            refused_.insert(e.option);
            break;
        case WILL:
            if (remote_enabled_.contains(e.option)) {
                break;
            }
            if (we_accept_from_server(e.option)) {
                remote_enabled_.insert(e.option);
                if (e.option == OPT_ECHO) {
                    send_raw(negotiation(DO, e.option));  // not requested by us: answer it
                }
            } else {
                send_raw(negotiation(DONT, e.option));
            }
            break;
        case WONT:
            if (remote_enabled_.erase(e.option) > 0) {
                send_raw(negotiation(DONT, e.option));
            }
            break;
        default:
            break;
    }
}

// Any traffic can end a pump early, so this loops until the reply or the deadline. Serial data
// that arrives meanwhile collects in rx_ and is there for the next read.
bool Rfc2217Port::await_reply(std::uint8_t command, std::chrono::milliseconds timeout) {
    const std::uint8_t reply = static_cast<std::uint8_t>(command + SERVER_REPLY_OFFSET);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!replies_.contains(reply)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pump(left);
    }
    return true;
}

void Rfc2217Port::set_baud(std::uint32_t baud) {
    // The rate travels as four bytes, highest first: 115200 is 0x0001C200 and goes out as 00 01 C2
    // 00.
    std::array<std::uint8_t, 4> value = {
        static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
        static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    send_com_port(SET_BAUDRATE, value);
    // Data sent after this must go out at the new speed; servers confirm the change. A server
    // that never confirms still got the command in order, so a missing reply is not fatal.
    await_reply(SET_BAUDRATE, SPEED_ACK_TIMEOUT);
    baud_ = baud;
}

// Telnet reserves the byte 255 as its command marker, so binary data has to be escaped before it
// is sent.
void Rfc2217Port::write(std::span<const std::uint8_t> data) {
    send_raw(escape(data));
}

std::size_t Rfc2217Port::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rx_head_ == rx_.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped to 0 so that an expired deadline still allows one last look at the socket; a
        // timeout of 0 therefore works as a poll.
        pump(std::max(left, std::chrono::milliseconds(0)));
        // rx_ is checked again because that last pump may have brought data, which is then
        // returned instead of 0.
        if (left.count() <= 0 && rx_head_ == rx_.size()) {
            return 0;
        }
    }
    // With 10 unread bytes and room for 4, this returns 4, advances rx_head_ by 4 and keeps 6 for
    // the next call.
    std::size_t n = std::min(buffer.size(), rx_.size() - rx_head_);
    std::copy_n(rx_.begin() + static_cast<std::ptrdiff_t>(rx_head_), n, buffer.begin());
    rx_head_ += n;
    return n;
}

void Rfc2217Port::discard_input() {
    // Asks the server to drop its own backlog before the local side is drained.
    send_com_port(PURGE_DATA, std::array<std::uint8_t, 1>{PURGE_RECEIVE});
    // Whatever already reached us is dropped too; negotiations in it are still answered.
    while (pump(std::chrono::milliseconds(0)) > 0) {
    }
    rx_.clear();
    rx_head_ = 0;
}

// True means that the command was sent; the server's reply is not awaited.
bool Rfc2217Port::set_dtr(bool asserted) {
    send_com_port(SET_CONTROL,
                  std::array<std::uint8_t, 1>{asserted ? CONTROL_DTR_ON : CONTROL_DTR_OFF});
    return true;
}

bool Rfc2217Port::set_rts(bool asserted) {
    send_com_port(SET_CONTROL,
                  std::array<std::uint8_t, 1>{asserted ? CONTROL_RTS_ON : CONTROL_RTS_OFF});
    return true;
}

// Resetting fd_ makes repeated calls harmless, lets the constructor reuse it for the next attempt
// and makes require_open fail from then on.
void Rfc2217Port::close() {
    if (fd_ != detail::net::NO_SOCKET) {
        detail::net::close_socket(fd_);
        fd_ = detail::net::NO_SOCKET;
    }
}

}  // namespace serial

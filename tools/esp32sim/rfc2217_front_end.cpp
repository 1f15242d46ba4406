/*
 * Carries the serial line to one TCP client as telnet with the RFC 2217 COM-PORT option.
 * read_client() runs incoming bytes through the rx_ state machine, which parts plain data for
 * Session::from_host() from option requests for negotiate() and line settings for
 * subnegotiation(). That state outlives a single read, so a telnet sequence may be split between
 * two of them. Data from write_to_host() and the protocol answers both leave through send_raw().
 * client_fd_ is the shared sign of a live connection: once it is -1, the receive and send loops
 * stop.
 */
#include "rfc2217_front_end.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace esp32sim {

namespace {

// Starts a telnet command, so a data byte of 255 has to travel doubled in both directions.
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;
constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_SGA = 3;
constexpr std::uint8_t OPT_COM_PORT = 44;

// COM-PORT-OPTION commands (client to server; the server answers with +100).
constexpr std::uint8_t CPO_SIGNATURE = 0;
constexpr std::uint8_t CPO_SET_BAUDRATE = 1;
constexpr std::uint8_t CPO_SET_DATASIZE = 2;
constexpr std::uint8_t CPO_SET_PARITY = 3;
constexpr std::uint8_t CPO_SET_STOPSIZE = 4;
constexpr std::uint8_t CPO_SET_CONTROL = 5;
constexpr std::uint8_t CPO_SERVER_OFFSET = 100;

// Longest single wait, in milliseconds, for the client to make room before send_raw() gives up the
// rest.
constexpr int WRITE_STALL_MS = 2000;

bool supported(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}

}  // namespace

Rfc2217FrontEnd::Rfc2217FrontEnd(const std::string& host_port) {
    // The last colon splits host from port, so an IPv6 host keeps its own colons: "::1:4000" gives
    // "::1" and "4000". An empty host or port is rejected.
    auto colon = host_port.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == host_port.size()) {
        throw std::invalid_argument("--rfc2217 expects HOST:PORT, got '" + host_port + "'");
    }
    std::string host = host_port.substr(0, colon);
    std::string port = host_port.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        throw std::runtime_error("cannot resolve " + host_port + ": " + ::gai_strerror(rc));
    }
    std::string error = "no address";
    // The first address that can be bound and listened on wins. If none can, the message carries
    // the error of the last bind or listen that failed.
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
            listen_fd_ = fd;
            break;
        }
        // Saved before close(), which may change errno.
        error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    if (listen_fd_ < 0) {
        throw std::runtime_error("cannot listen on " + host_port + ": " + error);
    }
    // With port 0 the kernel picks the port, so the real one is asked for here and goes into
    // name_.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    unsigned actual = addr.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    name_ = "rfc2217://" + host + ":" + std::to_string(actual);
}

Rfc2217FrontEnd::~Rfc2217FrontEnd() {
    close_client();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

// service() relies on this order: the listener at index first, the client right after it. Both
// entries are pushed even without a client, so the positions hold.
void Rfc2217FrontEnd::add_poll_fds(std::vector<pollfd>& fds) {
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({client_fd_, POLLIN, 0});  // a negative fd is ignored by poll
}

void Rfc2217FrontEnd::service(const std::vector<pollfd>& fds, std::size_t first, Session& session) {
    if (fds[first].revents & POLLIN) {
        accept_client(session);
    }
    // A client accepted just above has no poll result yet: its entry still holds the -1 from
    // before, the descriptors differ, and reading waits for the next round. Hang-ups and errors
    // also go to read_client(), where recv() reports the end.
    if (client_fd_ >= 0 && fds[first + 1].fd == client_fd_ &&
        (fds[first + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_client(session);
    }
}

void Rfc2217FrontEnd::accept_client(Session& session) {
    // A second client is accepted even when it will be turned away; left in the queue, it would
    // keep the listener readable and poll() would return at once each time.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (client_fd_ >= 0) {
        ::close(fd);  // the port is in use, as a real serial port would be
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    // Nothing negotiated by the previous client may carry over: speed, parser state and given
    // answers start afresh.
    baud_ = 115200;
    rx_ = Rx::Data;
    answered_.clear();
    session.connection_changed();
    // Offer what we speak; the client's own requests are answered in negotiate().
    const std::uint8_t hello[] = {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY,
                                  IAC, WILL, OPT_SGA,    IAC, DO, OPT_COM_PORT};
    // The offers count as answers already given. When the client replies DO BINARY, negotiate()
    // comes to WILL BINARY, finds it in the set and stays silent.
    answered_.insert({WILL, OPT_BINARY});
    answered_.insert({DO, OPT_BINARY});
    answered_.insert({WILL, OPT_SGA});
    answered_.insert({DO, OPT_COM_PORT});
    send_raw(hello);
}

void Rfc2217FrontEnd::close_client() {
    if (client_fd_ >= 0) {
        ::close(client_fd_);
        client_fd_ = -1;
    }
}

// If this is called while read_client() is passing data on, its loop sees client_fd_ at -1 and
// leaves the rest of the buffer unread.
void Rfc2217FrontEnd::drop_connection() {
    close_client();
}

void Rfc2217FrontEnd::read_client(Session& session) {
    std::uint8_t buf[4096];
    ssize_t n = ::recv(client_fd_, buf, sizeof buf, 0);
    // Zero means the client closed in an orderly way. A negative result other than an interruption
    // or an empty socket is treated as a close as well.
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        // Closing the port drops DTR and RTS.
        close_client();
        session.connection_changed();
        dtr_ = rts_ = false;
        session.set_modem_lines(false, false);
        return;
    }
    // Plain bytes are gathered so that a run of them reaches the session in one call.
    std::vector<std::uint8_t> data;
    auto flush_data = [&] {
        if (!data.empty()) {
            session.from_host(data);
            data.clear();
        }
    };
    for (ssize_t i = 0; i < n && client_fd_ >= 0; ++i) {
        std::uint8_t b = buf[i];
        switch (rx_) {
            case Rx::Data:
                if (b == IAC) {
                    rx_ = Rx::Iac;
                } else {
                    data.push_back(b);
                }
                break;
            case Rx::Iac:
                // A doubled 255 stands for a single data byte: FF FF from the client adds one FF.
                if (b == IAC) {
                    data.push_back(IAC);
                    rx_ = Rx::Data;
                } else if (b == SB) {
                    sb_.clear();
                    rx_ = Rx::Sb;
                } else if (b >= WILL && b <= DONT) {
                    // The verb is kept until the option byte arrives, which may be in a later
                    // read.
                    verb_ = b;
                    rx_ = Rx::Verb;
                } else {
                    rx_ = Rx::Data;  // NOP, GA and friends
                }
                break;
            case Rx::Verb:
                negotiate(verb_, b);
                rx_ = Rx::Data;
                break;
            case Rx::Sb:
                if (b == IAC) {
                    rx_ = Rx::SbIac;
                } else {
                    sb_.push_back(b);
                }
                break;
            case Rx::SbIac:
                if (b == SE) {
                    flush_data();  // line changes apply after the data sent before them
                    subnegotiation(sb_, session);
                    rx_ = Rx::Data;
                } else {
                    sb_.push_back(b);  // IAC IAC inside a subnegotiation
                    rx_ = Rx::Sb;
                }
                break;
        }
    }
    if (client_fd_ >= 0) {
        flush_data();
    }
}

// WILL and DO are mirrored: a WILL is answered by DO or DONT, a DO by WILL or WONT. A client
// offering option 1, which is not supported, gets DONT 1; a second such offer finds that pair in
// answered_ and gets nothing. WONT and DONT are simply confirmed.
void Rfc2217FrontEnd::negotiate(std::uint8_t verb, std::uint8_t option) {
    std::uint8_t answer = 0;
    if (verb == WILL) {
        answer = supported(option) ? DO : DONT;
    } else if (verb == DO) {
        answer = supported(option) ? WILL : WONT;
    } else if (verb == WONT) {
        answer = DONT;
    } else {
        answer = WONT;
    }
    // Answer each request once, so two telnet ends never loop.
    if (answered_.insert({answer, option}).second) {
        const std::uint8_t msg[] = {IAC, answer, option};
        send_raw(msg);
    }
}

// value starts as the client's own bytes, the cases replace it where the server has its own say,
// and what is left goes back under the command number plus 100. An unknown command is thus echoed.
void Rfc2217FrontEnd::subnegotiation(const std::vector<std::uint8_t>& sb, Session& session) {
    if (sb.size() < 2 || sb[0] != OPT_COM_PORT) {
        return;
    }
    std::uint8_t command = sb[1];
    std::vector<std::uint8_t> value(sb.begin() + 2, sb.end());
    switch (command) {
        case CPO_SIGNATURE: {
            static constexpr char signature[] = "esp32sim";
            // The length leaves out the terminating zero.
            value.assign(signature, signature + sizeof signature - 1);
            break;
        }
        case CPO_SET_BAUDRATE:
            // The speed is four bytes, high byte first: 00 01 C2 00 is 115200. Zero only asks, so
            // baud_ stays and the reply carries the current speed.
            if (value.size() == 4) {
                std::uint32_t v = static_cast<std::uint32_t>(value[0]) << 24 | value[1] << 16 |
                                  value[2] << 8 | value[3];
                if (v != 0) {
                    baud_ = v;
                }
                value = {static_cast<std::uint8_t>(baud_ >> 24),
                         static_cast<std::uint8_t>(baud_ >> 16),
                         static_cast<std::uint8_t>(baud_ >> 8), static_cast<std::uint8_t>(baud_)};
            }
            break;
        case CPO_SET_DATASIZE:
            // The format is fixed at 8N1, so the reply states that whatever the client asked for.
            value = {8};
            break;
        case CPO_SET_PARITY:
        case CPO_SET_STOPSIZE:
            value = {1};  // none / one
            break;
        case CPO_SET_CONTROL:
            if (value.size() == 1) {
                switch (value[0]) {
                    case 7:
                        // 7 asks for the DTR state and is answered with the code that would set
                        // it, 8 for on and 9 for off; 10 does the same for RTS with 11 and 12.
                        value[0] = dtr_ ? 8 : 9;
                        break;
                    case 8:
                        dtr_ = true;
                        break;
                    case 9:
                        dtr_ = false;
                        break;
                    case 10:
                        value[0] = rts_ ? 11 : 12;
                        break;
                    case 11:
                        rts_ = true;
                        break;
                    case 12:
                        rts_ = false;
                        break;
                    case 0:
                        value[0] = 1;
                        break;  // flow control: none
                    default:
                        break;
                }
                // value[0] is already the answer here, so the queries 7 and 10 pass too and merely
                // repeat the current lines.
                if (value[0] >= 8 && value[0] <= 12 && value[0] != 10) {
                    session.set_modem_lines(dtr_, rts_);
                }
            }
            break;
        default:
            break;  // masks, purge, flow-control suspend/resume: acknowledged as they are
    }
    std::vector<std::uint8_t> reply = {IAC, SB, OPT_COM_PORT,
                                       static_cast<std::uint8_t>(command + CPO_SERVER_OFFSET)};
    // The value can contain 255 and must be doubled as data is: a speed of 65280 goes out as 00 00
    // FF FF 00.
    for (std::uint8_t b : value) {
        reply.push_back(b);
        if (b == IAC) {
            reply.push_back(IAC);
        }
    }
    reply.push_back(IAC);
    reply.push_back(SE);
    send_raw(reply);
}

void Rfc2217FrontEnd::write_to_host(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> escaped;
    // The extra 8 leaves room for a few doubled bytes without a new allocation.
    escaped.reserve(bytes.size() + 8);
    for (std::uint8_t b : bytes) {
        escaped.push_back(b);
        if (b == IAC) {
            escaped.push_back(IAC);
        }
    }
    send_raw(escaped);
}

// Sends the bytes as they are, so callers must have doubled any 255 in their data. A failed send
// does not close the client here; read_client() does that when it sees the end of the connection.
void Rfc2217FrontEnd::send_raw(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && client_fd_ >= 0) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
        // would end the process; MSG_DONTWAIT makes a full buffer return EAGAIN, which leads to
        // the bounded wait below.
        ssize_t n = ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{client_fd_, POLLOUT, 0};
            if (::poll(&p, 1, WRITE_STALL_MS) > 0) {
                continue;
            }
        }
        return;  // the client is gone or stuck; its bytes are lost
    }
}

}  // namespace esp32sim

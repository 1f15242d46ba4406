/*
 * Drives a local tty through termios and ioctl on one file descriptor, which is -1 whenever the
 * port is closed. Construction opens, locks, configures and then sets the speed; a step that fails
 * closes the descriptor itself, since no destructor runs for an object whose constructor threw.
 * The descriptor is non-blocking, so reading and writing try first and then wait in poll until a
 * deadline fixed at entry. Failures surface as PortError, except that modem-line calls return
 * false on devices without such lines.
 */
#include "serial/posix_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "serial/linux_speed.h"
#include "serial/port_diagnosis.h"
#include "serial/port_diagnosis_linux.h"
#include "serial/speed_tolerance.h"

namespace serial {
namespace {

// Limits a whole write call and does not restart on progress. At 9600 baud, 8N1 carries 960 bytes
// a second, so about 9600 bytes can leave in that time, plus what the driver queues.
constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};

// Pairs a speed with its termios constant, which on Linux is a code and not the number itself.
struct StandardSpeed {
    std::uint32_t baud;
    speed_t code;
};

// Speeds termios names; they are set the classic way so that the other end of a
// pseudo-terminal reads them back with cfgetospeed.
constexpr StandardSpeed STANDARD_SPEEDS[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
};

// Only exact matches count: 250000 is not in the table, so set_baud takes the custom path for it.
std::optional<speed_t> standard_speed(std::uint32_t baud) {
    for (const auto& s : STANDARD_SPEEDS) {
        if (s.baud == baud) {
            return s.code;
        }
    }
    return std::nullopt;
}

// Each hint names the cause this computer shows, where it shows one.
std::string open_failure(const std::string& path, int err) {
    switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO: {
            std::string cause = missing_port_cause(path);
            if (cause.empty()) {
                cause =
                    "check the port name and the cable; `updater list` shows the ports present.";
            }
            return fmt::format("Could not open serial port {}: no such device. Hint: {}", path,
                               cause);
        }
        case EACCES:
        case EPERM: {
            const auto access = linux_host::device_access(linux_host::resolved_device(path));
            return fmt::format(
                "Could not open serial port {}: permission denied. Hint: {}", path,
                access ? linux_host::permission_hint(*access)
                       : std::string("add your user to the device's group (for example `sudo "
                                     "usermod -a -G dialout $USER`), then log out and in again."));
        }
        // Reached in two ways: open fails with EBUSY while another program holds the tty
        // exclusively, or the constructor finds the lock taken.
        case EBUSY:
        case EWOULDBLOCK:
            return fmt::format(
                "Could not open serial port {}: the port is busy. Hint: {}", path,
                linux_host::busy_hint(linux_host::scan_holders(
                    "/", linux_host::resolved_device(path), static_cast<int>(::getpid()))));
        default:
            return fmt::format("Could not open serial port {}: {}", path, std::strerror(err));
    }
}

// These codes mean the device has no modem lines, as with a pseudo-terminal, and not that an
// operation went wrong. ENOTSUP and EOPNOTSUPP share a value on Linux, so they could not both be
// case labels in a switch.
bool modem_lines_unsupported(int err) {
    return err == ENOTTY || err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

}  // namespace

PosixPort::PosixPort(const std::string& path, std::uint32_t baud) : path_(path) {
    // O_NOCTTY keeps the device from becoming our controlling terminal, O_NONBLOCK keeps open from
    // waiting for a carrier, and O_CLOEXEC keeps child programs from inheriting the descriptor
    // and, with it, the lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        throw PortError(open_failure(path, errno));
    }
    // The lock is advisory: it stops only programs that also call flock. LOCK_NB makes a taken
    // lock fail at once instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw PortError(open_failure(path, err == EWOULDBLOCK ? EBUSY : err));
    }
    // Exclusive use of the tty as well: while we hold it, other programs' opens fail with EBUSY
    // instead of sharing (and stealing) the module's replies. Not every device supports it.
    ::ioctl(fd_, TIOCEXCL);
    termios tio{};
    // Also serves as the test for a terminal: an ordinary file opens fine but fails here.
    if (::tcgetattr(fd_, &tio) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw PortError(fmt::format("{} is not a serial port: {}", path, std::strerror(err)));
    }
    ::cfmakeraw(&tio);
    // 8N1, receiver on, modem status ignored, no hardware or software flow control: RTS and
    // DTR are reset lines here, not handshakes.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Binary data may contain 0x11 and 0x13, the XON and XOFF characters. With IXON the driver
    // would swallow them on input, and with IXOFF it could insert its own into the output.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at zero, read returns at once with whatever is there; all waiting is left to poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw PortError(
            fmt::format("Could not configure serial port {}: {}", path, std::strerror(err)));
    }
    try {
        // Comes last because set_baud reads the stored attributes back and changes only the speed
        // in them.
        set_baud(baud);
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

PosixPort::~PosixPort() {
    // Does nothing after an explicit close(), which has already set fd_ to -1.
    close();
}

void PosixPort::require_open() const {
    if (fd_ < 0) {
        throw PortError(fmt::format("Serial port {} is closed", path_));
    }
}

void PosixPort::set_baud(std::uint32_t baud) {
    require_open();
    // Whatever is still queued leaves at the old speed.
    ::tcdrain(fd_);
    bool ok = false;
    if (auto code = standard_speed(baud)) {
        termios tio{};
        ok = ::tcgetattr(fd_, &tio) == 0 && ::cfsetispeed(&tio, *code) == 0 &&
             ::cfsetospeed(&tio, *code) == 0 && ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    } else {
        ok = detail::set_custom_speed(fd_, baud);
    }
    // Drivers may refuse silently or round to what their divider can make: read the speed
    // back and accept what a UART tolerates (a few percent).
    std::optional<std::uint32_t> actual = detail::read_custom_speed(fd_);
    // If the speed cannot be read back, the result of setting it decides alone. For 115200 the
    // margin is 115200 / 33 = 3490, so 111710 to 118690 passes.
    bool close_enough = !actual || speed_close_enough(baud, *actual);
    if (!ok || !close_enough) {
        throw PortError(fmt::format(
            "Serial port {} does not support {} baud. Hint: choose a lower speed (for example "
            "460800 or 115200) or an adapter that manages this one.",
            path_, baud));
    }
    // Stored only after the checks, so after a refusal baud() still gives the last accepted speed.
    baud_ = baud;
}

void PosixPort::write(std::span<const std::uint8_t> data) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        // The driver may take only part of the data; the next round continues behind the bytes
        // already accepted.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means that the output queue is full, which is worth waiting for; other errors are
        // final.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw PortError(
                fmt::format("Writing to serial port {} failed: {}", path_, std::strerror(errno)));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as expired. This also
        // keeps negative values from poll, which would take them as "wait forever".
        if (left.count() <= 0) {
            throw PortError(fmt::format("Timed out writing to serial port {} after {:.1f} s", path_,
                                        WRITE_TIMEOUT.count() / 1000.0));
        }
        // The result can be ignored: the next write shows whether there is room, an error or still
        // nothing.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Returns as soon as some bytes are there, without waiting to fill the buffer. A timeout of zero
// makes one attempt.
std::size_t PosixPort::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool hung_up = false;
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        // A raw tty with VMIN = VTIME = 0 answers "nothing yet" with 0, unless the line hung
        // up; EIO means the device was unplugged or the other end of a pseudo-terminal left.
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
            (n == 0 && hung_up)) {
            throw PortError(fmt::format(
                "Serial port {} is gone: {}. Hint: the module was unplugged or lost power; check "
                "the cable, then run the command again.",
                path_, n < 0 ? std::strerror(errno) : "hang-up"));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        // An interrupted poll returns -1 and leaves revents at 0, so the loop simply reads again.
        if (::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            return 0;
        }
        // A hang-up is only noted here, since bytes received before it may still be queued. The
        // next read delivers them; only when it finds nothing does the loop throw.
        hung_up = (p.revents & (POLLHUP | POLLERR)) != 0;
    }
}

void PosixPort::discard_input() {
    require_open();
    ::tcflush(fd_, TCIFLUSH);
}

// TIOCMBIS and TIOCMBIC touch only the lines in the mask, so changing DTR leaves RTS as it is.
// False means that the device has no modem lines.
bool PosixPort::change_modem_bits(int bits, bool asserted) {
    require_open();
    if (::ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0) {
        return true;
    }
    if (modem_lines_unsupported(errno)) {
        return false;
    }
    throw PortError(
        fmt::format("Setting the modem lines of {} failed: {}", path_, std::strerror(errno)));
}

bool PosixPort::set_dtr(bool asserted) {
    return change_modem_bits(TIOCM_DTR, asserted);
}

bool PosixPort::set_rts(bool asserted) {
    return change_modem_bits(TIOCM_RTS, asserted);
}

bool PosixPort::set_dtr_rts(bool dtr, bool rts) {
    require_open();
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) {
        if (modem_lines_unsupported(errno)) {
            return false;
        }
        throw PortError(
            fmt::format("Reading the modem lines of {} failed: {}", path_, std::strerror(errno)));
    }
    // Both lines change in a single TIOCMSET, so no state with only one of them switched is
    // requested in between. From DTR and RTS both on, dtr=false and rts=true clears just the DTR
    // bit; the other bits go back as read.
    bits = dtr ? bits | TIOCM_DTR : bits & ~TIOCM_DTR;
    bits = rts ? bits | TIOCM_RTS : bits & ~TIOCM_RTS;
    if (::ioctl(fd_, TIOCMSET, &bits) == 0) {
        return true;
    }
    if (modem_lines_unsupported(errno)) {
        return false;
    }
    throw PortError(
        fmt::format("Setting the modem lines of {} failed: {}", path_, std::strerror(errno)));
}

void PosixPort::close() {
    if (fd_ >= 0) {
        // A pseudo-terminal keeps the flag after we close it; the next program must get in.
        ::ioctl(fd_, TIOCNXCL);
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        // Marks the port closed, so later calls throw and a second close() cannot hit a descriptor
        // number the system has since reused.
        fd_ = -1;
    }
}

}  // namespace serial

/*
 * Carries the simulated serial line over the master end of a pseudo-terminal pair. service() reads
 * what a client sent and hands it to the Session, and write_to_host() sends the module's bytes the
 * other way. drop_connection() swaps the whole pair, perhaps while service() is still inside
 * Session::from_host(), so replaced_ lets service() report the change after that call has
 * returned.
 */
#include "pty_front_end.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace esp32sim {

namespace {

constexpr int WRITE_STALL_MS = 2000;  // a host that reads nothing for this long loses bytes

std::runtime_error sys_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyFrontEnd::PtyFrontEnd(std::optional<std::filesystem::path> link,
                         std::function<void(const std::string&)> announce)
    : link_(std::move(link)), announce_(std::move(announce)) {
    open_pty();
}

// Only a path that is still a symbolic link is removed, so an ordinary file put there since then
// stays. The error_code overloads keep the destructor from throwing on a file system error.
PtyFrontEnd::~PtyFrontEnd() {
    close_pty();
    if (link_) {
        std::error_code ec;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(*link_, ec))) {
            std::filesystem::remove(*link_, ec);
        }
    }
}

void PtyFrontEnd::open_pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw sys_error("cannot create a pseudo-terminal");
    }
    const char* slave_name = ::ptsname(master_);
    if (slave_name == nullptr) {
        throw sys_error("cannot name the pseudo-terminal");
    }
    // ptsname() returns a static buffer, so the name is copied before another call can overwrite
    // it.
    name_ = slave_name;
    slave_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        throw sys_error("cannot open " + name_);
    }
    // Raw 8N1 at the ROM's speed, so nothing is echoed or translated before a client sets up
    // the port itself.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A new pair can have another name, so the link is made again on each open. Anything but a
    // symbolic link at that path is refused, not deleted.
    if (link_) {
        std::error_code ec;
        auto status = std::filesystem::symlink_status(*link_, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status)) {
            throw std::runtime_error(link_->string() + " exists and is not a symbolic link");
        }
        std::filesystem::remove(*link_, ec);
        std::filesystem::create_symlink(name_, *link_);
    }
}

void PtyFrontEnd::close_pty() {
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

void PtyFrontEnd::drop_connection() {
    // The old pair must be closed first, since open_pty() overwrites both descriptors; the
    // announcement comes last so that it carries the new name.
    close_pty();
    open_pty();
    replaced_ = true;
    if (announce_) {
        announce_(name_);
    }
}

void PtyFrontEnd::add_poll_fds(std::vector<pollfd>& fds) {
    fds.push_back({master_, POLLIN, 0});
}

void PtyFrontEnd::service(const std::vector<pollfd>& fds, std::size_t first, Session& session) {
    if (!(fds[first].revents & POLLIN) || fds[first].fd != master_) {
        return;
    }
    std::uint8_t buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
        return;  // EAGAIN, or EIO while no slave is open (cannot happen: we hold one)
    }
    replaced_ = false;
    session.from_host({buf, static_cast<std::size_t>(n)});
    if (replaced_) {
        session.connection_changed();
        replaced_ = false;
    }
}

// The master is non-blocking: a partial write shortens the span (1000 of 4096 bytes taken leaves
// 3096), and a full buffer gives EAGAIN and a wait of up to 2000 ms for room before the next try.
void PtyFrontEnd::write_to_host(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && master_ >= 0) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, WRITE_STALL_MS) > 0) {
                continue;
            }
        }
        return;  // nobody reads: the bytes are lost, as on a real line
    }
}

std::uint32_t PtyFrontEnd::host_baud() {
    return pty_line_speed(master_);
}

}  // namespace esp32sim

// The termios port on a pseudo-terminal: data both ways, deadlines, speed as the other end
// sees it, missing modem lines, locking and open failures.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/posix_port.h"

namespace {

using ::testing::HasSubstr;

// Owns both ends of the pair. Its own slave descriptor stays open beside the port's, so the
// terminal outlives a port that closes.
struct Pty {
    Pty() {
        char name[256] = {};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        path = name;
    }
    ~Pty() {
        if (master >= 0)
            ::close(master);
        if (slave >= 0)
            ::close(slave);
    }
    // -1 marks an end that is not held, which lets a test close one itself without the destructor
    // closing it again.
    int master = -1, slave = -1;
    std::string path;
};

// Gives the error text, or "opened" on success; the port is then closed again before the function
// returns.
std::string open_failure(const std::string& path) {
    try {
        serial::PosixPort port(path, 115200);
    } catch (const serial::PortError& e) {
        return e.what();
    }
    return "opened";
}

TEST(PosixPort, CarriesDataAndHonoursTheReadDeadline) {
    Pty pty;
    serial::PosixPort port(pty.path, 115200);
    std::array<std::uint8_t, 16> buf{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(buf, std::chrono::milliseconds(50)), 0u);
    // 5 ms below the deadline asked for, as slack for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));

    ASSERT_EQ(::write(pty.master, "\xC0\x01\xC0", 3), 3);
    EXPECT_EQ(port.read(buf, std::chrono::milliseconds(1000)), 3u);
    EXPECT_EQ(buf[1], 0x01);

    // 0xFF and 0x00 must come out as they went in, and exactly three bytes of them: the terminal
    // may neither translate nor add any.
    const std::uint8_t out[] = {0xDB, 0xFF, 0x00};
    port.write(out);
    std::array<std::uint8_t, 8> got{};
    ASSERT_EQ(::read(pty.master, got.data(), got.size()), 3);
    EXPECT_EQ(got[1], 0xFF);
}

TEST(PosixPort, SpeedIsVisibleAtTheOtherEnd) {
    Pty pty;
    serial::PosixPort port(pty.path, 115200);
    for (std::uint32_t baud : {921600u, 230400u, 115200u}) {
        port.set_baud(baud);
        // On Linux the master end reports the settings of the slave, so this reads what the port
        // really set and not what it remembers.
        termios tio{};
        ASSERT_EQ(tcgetattr(pty.master, &tio), 0);
        const speed_t expected = baud == 921600 ? B921600 : baud == 230400 ? B230400 : B115200;
        EXPECT_EQ(cfgetospeed(&tio), expected) << baud;
        EXPECT_EQ(port.baud(), baud);
    }
}

TEST(PosixPort, PseudoTerminalHasNoModemLines) {
    Pty pty;
    serial::PosixPort port(pty.path, 115200);
    // Missing lines are an answer, false, and not an exception, so callers can go on without them.
    EXPECT_FALSE(port.set_dtr(true));
    EXPECT_FALSE(port.set_rts(false));
    EXPECT_FALSE(port.set_dtr_rts(false, false));
}

TEST(PosixPort, OpenFailuresSayWhatToDo) {
    Pty pty;
    serial::PosixPort first(pty.path, 115200);
    // Both opens come from this one process, so the lock has to work between two descriptors and
    // not just between two programs.
    EXPECT_THAT(open_failure(pty.path), HasSubstr("the port is busy"));
    EXPECT_THAT(open_failure("/dev/ttyNoSuchPort9"), HasSubstr("no such device"));
    // Root can open the file, so the permission error would not appear.
    if (::geteuid() != 0) {
        // Its group may only read it: joining that group would not help.
        EXPECT_THAT(open_failure("/etc/shadow"),
                    HasSubstr("permission denied. Hint: /etc/shadow (owner root, group "));
    }
    // `first` is still in scope here: close() itself has to give up the lock, not just the
    // destructor.
    first.close();
    EXPECT_EQ(open_failure(pty.path), "opened");
}

TEST(PosixPort, HoldsTheTtyExclusivelyWhileOpen) {
    Pty pty;
    // Gives 1 for an exclusive terminal, 0 for a free one and -1 if the probe fails for another
    // reason. O_NOCTTY keeps the probe from becoming the controlling terminal of the test.
    auto exclusive = [&] {
        const int probe = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        if (probe < 0) {
            return errno == EBUSY ? 1 : -1;  // not root: refused, which is the point
        }
        int flag = -1;
        EXPECT_EQ(::ioctl(probe, TIOCGEXCL, &flag), 0);
        ::close(probe);
        return flag;
    };
    {
        serial::PosixPort port(pty.path, 115200);
        // Root may still open it and read the flag; others get EBUSY.
        EXPECT_EQ(exclusive(), 1);
    }
    // The slave descriptor in `pty` has kept the terminal alive, so a flag that the port had not
    // cleared would still be set.
    EXPECT_EQ(exclusive(), 0) << "the flag outlived the port";
}

TEST(PosixPort, VanishedOtherEndIsAPortError) {
    Pty pty;
    serial::PosixPort port(pty.path, 115200);
    ::close(pty.master);
    // The descriptor number may be reused once closed; the destructor must not close it a second
    // time.
    pty.master = -1;
    std::array<std::uint8_t, 4> buf{};
    // A hang-up must not look like an idle line, for which read returns 0.
    EXPECT_THROW(port.read(buf, std::chrono::milliseconds(500)), serial::PortError);
}

}  // namespace

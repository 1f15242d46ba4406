/*
 * Checks which baud rates termios can take on macOS and which go through an ioctl, and how a
 * dial-in device name is turned into its call-out one. No serial port is needed: the ioctl is a
 * function passed in that writes its arguments to the shared `record`, and the lookup for device
 * files is a lambda over a fixed set. The speed test therefore clears `record` before it calls the
 * code under test.
 */
#include <cerrno>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "serial/linux_speed.h"
#include "serial/macos_port_name.h"
#include "serial/macos_speed.h"
#include "serial/termios_speed.h"

namespace {

using namespace serial::detail;

TEST(MacosSpeed, TermiosNamesSpeedsUpTo230400AndEveryOtherGoesThroughTheIoctl) {
    for (std::uint32_t baud : {1200u, 9600u, 57600u, 115200u, 230400u}) {
        ASSERT_TRUE(standard_speed(baud).has_value()) << baud;
        EXPECT_EQ(*standard_speed(baud), baud);  // macOS's termios codes are the speeds
    }
    for (std::uint32_t baud : {74880u, 250000u, 460800u, 921600u, 1500000u, 2000000u, 0u}) {
        EXPECT_FALSE(standard_speed(baud).has_value()) << baud;
    }
}

TEST(MacosSpeed, TheRequestIsIossiospeedForTheSizeOfSpeedT) {
    // _IOW('T', 2, speed_t): 0x80085402 with the 8-byte speed_t of 64-bit macOS, 0x80045402 where
    // speed_t has 4 bytes.
    EXPECT_EQ(macos::iossiospeed_request(8), 0x80085402UL);
    EXPECT_EQ(macos::iossiospeed_request(4), 0x80045402UL);
}

struct IoctlRecord {
    int fd = -1;
    unsigned long request = 0;
    unsigned long speed = 0;
    int calls = 0;
    bool refuse = false;
};
IoctlRecord record;

// Takes the place of ioctl: keeps what it was given, then answers 0, or -1 with errno set when
// `record.refuse` asks for a failure.
int fake_ioctl(int fd, unsigned long request, speed_t* speed) {
    ++record.calls;
    record.fd = fd;
    record.request = request;
    record.speed = *speed;
    if (record.refuse) {
        errno = ENOTTY;
        return -1;
    }
    return 0;
}

TEST(MacosSpeed, OtherSpeedsAreSetWithOneIoctlOfTheExactSpeedAndARefusalIsReported) {
    for (bool refuse : {false, true}) {
        // A fresh record puts `calls` back to 0, so the check below counts this pass only;
        // `refuse` has to be set after the reset or it would be lost.
        record = {};
        record.refuse = refuse;
        EXPECT_EQ(macos::set_speed_through_ioctl(7, 921600, fake_ioctl), !refuse);
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.fd, 7);
        EXPECT_EQ(record.request, macos::iossiospeed_request(sizeof(speed_t)));
        EXPECT_EQ(record.speed, 921600u);
    }
    // Nothing to read back from termios after the ioctl: the caller's tolerance check is skipped.
    EXPECT_FALSE(read_custom_speed(7).has_value());
}

TEST(MacosPortName, DialInNamesOpenAsTheirCallOutDeviceWhenItExists) {
    const std::set<std::string> present = {"/dev/cu.usbserial-10", "/dev/cu.wchusbserial110"};
    auto exists = [&](const std::string& path) { return present.count(path) > 0; };
    struct Case {
        const char* asked;
        const char* opened;
    };
    const Case cases[] = {
        {"/dev/tty.usbserial-10", "/dev/cu.usbserial-10"},
        {"/dev/tty.wchusbserial110", "/dev/cu.wchusbserial110"},
        {"/dev/cu.usbserial-10", "/dev/cu.usbserial-10"},
        {"/dev/tty.missing", "/dev/tty.missing"},  // opened as asked: its error names it
        {"/dev/tty.", "/dev/tty."},
        {"/dev/ttys003", "/dev/ttys003"},  // a pseudo-terminal, no dial-in device
        {"tty.usbserial-10", "tty.usbserial-10"},
    };
    // A name is changed only if the call-out device is in `present`; otherwise it comes back as it
    // was asked.
    for (const Case& c : cases) {
        EXPECT_EQ(macos::callout_device(c.asked, exists), c.opened) << c.asked;
    }
}

}  // namespace

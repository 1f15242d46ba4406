/*
 * Checks how a port name leads to a yes or no about the USB identity behind it, and how the port
 * list is printed. Fixed records take the place of real hardware: check_usbid and list_usbid get
 * them through the PortEnumerator interface and do the sorting and matching themselves. A name
 * that matches no record ends in an InputError, while an empty list simply prints nothing.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"
#include "serial/port_list.h"

using updater::PortRecord;

namespace {

// Hands out a copy of the records in the order given, so any sorting seen in a test was done by
// the code under test.
class FixedPorts : public updater::PortEnumerator {
  public:
    explicit FixedPorts(std::vector<PortRecord> records) : records_(std::move(records)) {}
    std::vector<PortRecord> ports() override { return records_; }

  private:
    std::vector<PortRecord> records_;
};

// Puts `vid_pid` into the text unchanged, so the case of its digits reaches the comparison.
PortRecord usb(std::string device, std::string vid_pid) {
    return {std::move(device), "USB Serial", "USB VID:PID=" + vid_pid + " SER=A1 LOCATION=1-2"};
}

}  // namespace

TEST(CheckUsbid, ChoosesTheModeFromTheMatchingPortsUsbIdentity) {
    FixedPorts ports({
        usb("COM3", "04D8:000A"),                         // a PIC board
        usb("COM4", "04D8:0001"),                         // another Microchip product
        usb("COM5", "0403:6001"),                         // an FTDI adapter
        {"COM6", "USB Serial", "USB VID:PID=04d8:000a"},  // lower case is no match
        usb("/dev/cu.usbmodem1", "04D8:EF98"),
    });
    struct Case {
        std::string port;
        bool pic;
    };
    // COM4 shares the vendor 04D8 with COM3 and still gives false: the vendor alone does not
    // decide.
    for (const Case& c : std::vector<Case>{{"COM3", true},
                                           {"com3", true},  // case does not matter
                                           {"COM4", false},
                                           {"COM5", false},
                                           {"COM6", false},
                                           {"/dev/tty.usbmodem1", true},  // tty. and cu. alike
                                           {"/dev/cu.usbmodem1", true}}) {
        EXPECT_EQ(updater::check_usbid(c.port, ports), c.pic) << c.port;
    }
}

TEST(CheckUsbid, TheFirstMatchInDescendingOrderDecides) {
    // Both names reduce to /DEV/CU.X; /dev/tty.x sorts first in descending order and is FTDI.
    FixedPorts ports({usb("/dev/cu.x", "04D8:000A"), usb("/dev/tty.x", "0403:6001")});
    // The name asked for equals the cu. record exactly, yet the tty. record wins: an exact match
    // has no precedence over the order.
    EXPECT_FALSE(updater::check_usbid("/dev/cu.x", ports));

    FixedPorts reversed({usb("/dev/cu.x", "0403:6001"), usb("/dev/tty.x", "04D8:000A")});
    EXPECT_TRUE(updater::check_usbid("/dev/cu.x", reversed));
}

TEST(CheckUsbid, APortMissingFromTheListIsAnInputError) {
    FixedPorts ports({usb("COM3", "04D8:000A")});
    try {
        updater::check_usbid("COM9", ports);
        // Without this line a call that throws nothing would let the test pass.
        FAIL() << "no error";
    } catch (const updater::InputError& e) {
        EXPECT_STREQ(e.what(), "Invalid serial port COM9! Use list command to show valid ports.");
    }
}

TEST(ListUsbid, PrintsOneLinePerPortInDescendingOrderAndNothingForNoPorts) {
    std::ostringstream out, err;
    updater::Console console(out, err);
    // Given in ascending order: 'U' sorts after 'S', so ttyUSB0 has to move to the front.
    FixedPorts ports({{"/dev/ttyS0", "ttyS0", "n/a"}, usb("/dev/ttyUSB0", "04D8:000A")});
    updater::list_usbid(ports, console);
    EXPECT_EQ(out.str(),
              "/dev/ttyUSB0  [USB Serial] [USB VID:PID=04D8:000A SER=A1 LOCATION=1-2]\n"
              "/dev/ttyS0  [ttyS0] [n/a]\n");

    std::ostringstream empty_out;
    updater::Console empty_console(empty_out, err);
    FixedPorts none({});
    updater::list_usbid(none, empty_console);
    EXPECT_EQ(empty_out.str(), "");
    EXPECT_EQ(err.str(), "");
}

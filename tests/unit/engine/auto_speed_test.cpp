// What -s auto remembers a port by, and where its ladder starts.
#include <gtest/gtest.h>

#include "engine/auto_speed.h"

namespace updater {
namespace {

// The order of preference matters: the first record has both SER and LOCATION, and its key is
// built from the USB IDs and the serial alone, so it doesn't depend on the socket. Without a
// record the port name itself is the key.
TEST(AutoSpeedKey, AdapterSerialElseUsbLocationElseThePortName) {
    const PortRecord with_serial{"/dev/ttyUSB0", "CP2104",
                                 "USB VID:PID=10C4:EA60 SER=01A2B3 LOCATION=1-1.2"};
    const PortRecord located{"/dev/ttyUSB1", "CH340", "USB VID:PID=1a86:7523 LOCATION=1-1.3"};
    const PortRecord plain{"/dev/ttyS0", "n/a", "n/a"};
    EXPECT_EQ(speed_memory_key("/dev/ttyUSB0", with_serial), "10C4:EA60:01A2B3");
    EXPECT_EQ(speed_memory_key("/dev/ttyUSB1", located), "usb:1-1.3");
    EXPECT_EQ(speed_memory_key("/dev/ttyS0", plain), "/dev/ttyS0");
    EXPECT_EQ(speed_memory_key("rfc2217://lab:4000", std::nullopt), "rfc2217://lab:4000");
}

// A fixed port list, so the results don't depend on the adapters plugged into the machine.
class FixedPorts : public PortEnumerator {
  public:
    std::vector<PortRecord> ports() override {
        return {{"/dev/ttyUSB0", "CH340", "USB VID:PID=1A86:7523 LOCATION=1-1.3"},
                {"/dev/ttyUSB1", "FT232R", "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.4"}};
    }
};

// A port missing from the list starts at 3000000, and passing true lowers the same FT232R port
// from 3000000 to 921600.
TEST(AutoSpeedTop, TheUsbIdentityAndTheBridgeSetWhereTheLadderStarts) {
    FixedPorts ports;
    EXPECT_EQ(auto_speed_top("/dev/ttyUSB0", ports, false), 2000000u);
    EXPECT_EQ(auto_speed_top("/dev/ttyUSB1", ports, false), 3000000u);
    EXPECT_EQ(auto_speed_top("rfc2217://lab:4000", ports, false), 3000000u);
    EXPECT_EQ(auto_speed_top("/dev/ttyUSB1", ports, true), 921600u);
}

}  // namespace
}  // namespace updater

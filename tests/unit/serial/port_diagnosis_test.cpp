// The USB-serial chips known here and what Windows shows of one without a COM port, from
// device-manager strings as real machines give them.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/port_diagnosis.h"

namespace {

using serial::WindowsUsbDevice;
using ::testing::HasSubstr;

// The ids come back as numbers, so the lower-case `10c4` and `ea60` below compare equal to 0x10C4
// and 0xEA60.
TEST(WindowsVidPid, BothIdFormsAndNothingForOthers) {
    using Id = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
    EXPECT_EQ(serial::windows_vid_pid("USB\\VID_1A86&PID_7523&REV_0264"), Id({0x1A86, 0x7523}));
    EXPECT_EQ(serial::windows_vid_pid("USB\\VID_10c4&PID_ea60&MI_00\\6&2D5C2B8&0&0000"),
              Id({0x10C4, 0xEA60}));
    // FTDI's bus driver joins the fields with `+` where the USB ids use `&`, and the serial number
    // after the product must not spoil the parse.
    EXPECT_EQ(serial::windows_vid_pid("FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"),
              Id({0x0403, 0x6001}));
    EXPECT_EQ(serial::windows_vid_pid("ACPI\\PNP0501\\1"), std::nullopt);
    // A vendor without a product gives nothing at all, not a half-filled pair.
    EXPECT_EQ(serial::windows_vid_pid("USB\\VID_1A86"), std::nullopt);
    EXPECT_EQ(serial::windows_vid_pid("USB\\VID_1A8&PID_7523"), std::nullopt) << "3 digits";
    // `VID_` counts only where a field begins: the `X` before it makes this no identity although
    // both numbers are well formed.
    EXPECT_EQ(serial::windows_vid_pid("USB\\XVID_1A86&PID_7523"), std::nullopt);
}

TEST(WindowsAdapterWithoutPort, NamesTheDriverTheChipNeeds) {
    struct Case {
        WindowsUsbDevice device;
        std::vector<std::string> expected;
    };
    // Each expected string is looked up as a part of the hint. The first and last cases pin long
    // stretches of wording, the others just what changes with the chip and the problem code. Code
    // 0 in the second case must leave out the bracketed Device Manager remark.
    const std::vector<Case> cases = {
        {{"USB\\VID_1A86&PID_7523&REV_0264", false, serial::WINDOWS_PROBLEM_FAILED_INSTALL},
         {"a CH340/CH341 USB-serial adapter (USB VID_1A86&PID_7523) is plugged in without a COM "
          "port (the Device Manager shows code 28: no driver installed): it needs WCH's CH341SER "
          "driver. Install it (Windows Update often offers it), unplug and plug in the adapter, "
          "then give the COM port it gets with -p (`updater list` shows it)."}},
        {{"USB\\VID_10C4&PID_EA60&REV_0100", false, 0},
         {"a CP210x USB-serial adapter (USB VID_10C4&PID_EA60) is plugged in without a COM "
          "port: it needs Silicon Labs' CP210x VCP driver."}},
        {{"USB\\VID_0403&PID_6015&REV_1000", false, serial::WINDOWS_PROBLEM_NOT_CONFIGURED},
         {"FT231X/FT230X", "code 1: no driver installed", "it needs FTDI's VCP driver"}},
        {{"USB\\VID_1A86&PID_55D4&REV_0442", false, serial::WINDOWS_PROBLEM_REINSTALL},
         {"CH9102", "code 18: its driver must be reinstalled", "WCH's CH343SER driver"}},
        {{"USB\\VID_1A86&PID_7523&REV_0264", false, serial::WINDOWS_PROBLEM_DISABLED},
         {"a CH340/CH341 USB-serial adapter (USB VID_1A86&PID_7523) is plugged in but disabled, "
          "so it has no COM port: enable it in the Device Manager, then give its COM port with "
          "-p."}},
    };
    for (const Case& c : cases) {
        const std::string hint = serial::windows_adapter_without_port({c.device});
        for (const std::string& part : c.expected) {
            EXPECT_THAT(hint, HasSubstr(part)) << c.device.hardware_id;
        }
    }
}

TEST(WindowsAdapterWithoutPort, OnlyAKnownChipWithoutItsPortCounts) {
    // The two devices fail the test for a hint in different ways: the mouse has no COM port but is
    // no known chip, while the FTDI chip is known but has its port.
    const WindowsUsbDevice mouse{"USB\\VID_046D&PID_C52B&REV_1211", false, 0};
    const WindowsUsbDevice working_ftdi{"USB\\VID_0403&PID_6001&REV_0600", true, 0};
    // 28 is the number that the first case above shows for WINDOWS_PROBLEM_FAILED_INSTALL.
    const WindowsUsbDevice driverless_ch340{"USB\\VID_1A86&PID_7523&REV_0264", false, 28};
    EXPECT_EQ(serial::windows_adapter_without_port({}), "");
    EXPECT_EQ(serial::windows_adapter_without_port({mouse, working_ftdi}), "");
    // The driverless chip stands last, so the search has to go on past devices that do not count
    // instead of stopping at the first one.
    EXPECT_THAT(serial::windows_adapter_without_port({mouse, working_ftdi, driverless_ch340}),
                HasSubstr("CH340/CH341"));
}

TEST(KnownUsbSerialChips, TheFieldsAdaptersWithTheirDrivers) {
    // ASSERT ends the test on an empty result, before the next line dereferences the same lookup.
    ASSERT_TRUE(serial::known_usb_serial_chip(0x1A86, 0x7523));
    EXPECT_EQ(serial::known_usb_serial_chip(0x1A86, 0x7523)->linux_driver, "ch341");
    EXPECT_EQ(serial::known_usb_serial_chip(0x10C4, 0xEA60)->linux_driver, "cp210x");
    EXPECT_EQ(serial::known_usb_serial_chip(0x0403, 0x6001)->linux_driver, "ftdi_sio");
    EXPECT_EQ(serial::known_usb_serial_chip(0x1A86, 0x55D3)->windows_driver,
              "WCH's CH343SER driver");
    EXPECT_FALSE(serial::known_usb_serial_chip(0x04D8, 0x000A)) << "the PIC bridge is no adapter";
}

}  // namespace

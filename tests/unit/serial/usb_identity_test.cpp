// The Windows port list from SetupAPI strings recorded on real machines: USB identities in the
// forms the drivers use, serial numbers from the device or its parent, locations, and ports
// known only by name.
#include <gtest/gtest.h>

#include "serial/port_list.h"
#include "serial/usb_identity.h"

using updater::PortRecord;
using updater::WindowsPortStrings;

namespace {

std::string hwid_of(const std::string& id) {
    auto identity = updater::parse_windows_device_id(id);
    if (!identity) {
        return "none";
    }
    return updater::usb_hwid(identity->vid, identity->pid, identity->serial, "") +
           (identity->interface ? " MI=" + std::to_string(*identity->interface) : "");
}

class FixedPorts : public updater::PortEnumerator {
  public:
    explicit FixedPorts(std::vector<PortRecord> records) : records_(std::move(records)) {}
    std::vector<PortRecord> ports() override { return records_; }

  private:
    std::vector<PortRecord> records_;
};

}  // namespace

TEST(WindowsDeviceId, ReadsVendorProductAndSerialInEachDriversForm) {
    struct Case {
        const char* id;
        const char* hwid;
    };
    for (const Case& c : std::vector<Case>{
             // usbser / CP210x: the instance id ends in the device's serial number.
             {"USB\\VID_10C4&PID_EA60\\0001", "USB VID:PID=10C4:EA60 SER=0001"},
             {"USB\\VID_04D8&PID_000A\\PYB0042", "USB VID:PID=04D8:000A SER=PYB0042"},
             // Without a serial number Windows makes an id up: it is no serial.
             {"USB\\VID_1A86&PID_7523\\5&1A6CB2A6&0&3", "USB VID:PID=1A86:7523"},
             // One function of a composite device.
             {"USB\\VID_04D8&PID_EF99&MI_00\\7&2A1B3C4D&0&0000", "USB VID:PID=04D8:EF99 MI=0"},
             // Hardware ids carry a revision.
             {"USB\\VID_10C4&PID_EA60&REV_0100", "USB VID:PID=10C4:EA60"},
             // FTDI's bus driver appends the channel letter to the serial number.
             {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB VID:PID=0403:6001 SER=A50285BI"},
             {"FTDIBUS\\VID_0403+PID_6010+FT4ZQ8B9B\\0000", "USB VID:PID=0403:6010 SER=FT4ZQ8B9"},
             {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "USB VID:PID=0403:6001"},
             // Ids are case-insensitive; the text is always upper-case hexadecimal.
             {"usb\\vid_04d8&pid_ef98\\abc", "USB VID:PID=04D8:EF98 SER=abc"},
             // Not USB, or not a well-formed id.
             {"ACPI\\PNP0501\\1", "none"},
             {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1E2B3C&0&0",
              "none"},
             {"USB\\VID_04D8&PID_00A\\X", "none"},
             {"USB\\VID_04DG&PID_000A\\X", "none"},
             {"USB\\PID_000A\\X", "none"},
             {"", "none"},
         }) {
        EXPECT_EQ(hwid_of(c.id), c.hwid) << c.id;
    }
}

TEST(WindowsDeviceId, LocationFollowsTheHubPorts) {
    EXPECT_EQ(updater::windows_usb_location("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"), "0-2");
    EXPECT_EQ(
        updater::windows_usb_location("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)#USBMI(0)"),
        "0-3.1:x.0");
    EXPECT_EQ(updater::windows_usb_location("ACPI(_SB_)#ACPI(PCI0)#ACPI(UAR1)"), "");
    EXPECT_EQ(updater::windows_usb_location(""), "");
}

TEST(WindowsPortRecord, GivesTheLinuxShapeAndChoosesTheModeFromIt) {
    WindowsPortStrings pic;  // a PIC board whose CDC port is one function of the device
    pic.port_name = "COM12";
    pic.friendly_name = "USB Serial Device (COM12)";
    pic.hardware_id = "USB\\VID_04D8&PID_EF99&REV_0100&MI_00";
    pic.instance_id = "USB\\VID_04D8&PID_EF99&MI_00\\7&2A1B3C4D&0&0000";
    pic.parent_instance_id = "USB\\VID_04D8&PID_EF99\\00000001";
    pic.location_path = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)#USBMI(0)";
    PortRecord record = updater::windows_port_record(pic);
    EXPECT_EQ(record.device, "COM12");
    EXPECT_EQ(record.description, "USB Serial Device (COM12)");
    EXPECT_EQ(record.hwid, "USB VID:PID=04D8:EF99 SER=00000001 LOCATION=0-3.1:x.0");

    WindowsPortStrings ftdi;  // the serial number comes clean from the USB device
    ftdi.port_name = "COM4";
    ftdi.device_description = "USB Serial Port";
    ftdi.hardware_id = "FTDIBUS\\COMPORT&VID_0403&PID_6001";
    ftdi.instance_id = "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000";
    ftdi.parent_instance_id = "USB\\VID_0403&PID_6001\\A50285BI";
    PortRecord ftdi_record = updater::windows_port_record(ftdi);
    EXPECT_EQ(ftdi_record.description, "USB Serial Port");
    EXPECT_EQ(ftdi_record.hwid, "USB VID:PID=0403:6001 SER=A50285BI");

    WindowsPortStrings builtin;  // a motherboard port: no USB identity
    builtin.port_name = "COM1";
    builtin.instance_id = "ACPI\\PNP0501\\1";
    builtin.hardware_id = "ACPI\\PNP0501";
    PortRecord builtin_record = updater::windows_port_record(builtin);
    EXPECT_EQ(builtin_record.description, "n/a");
    EXPECT_EQ(builtin_record.hwid, "n/a");

    // A parent with another identity (a hub) lends no serial number.
    WindowsPortStrings ch340;
    ch340.port_name = "COM5";
    ch340.instance_id = "USB\\VID_1A86&PID_7523\\5&1A6CB2A6&0&3";
    ch340.parent_instance_id = "USB\\VID_05E3&PID_0610\\5&3A2C1B&0&14";
    EXPECT_EQ(updater::windows_port_record(ch340).hwid, "USB VID:PID=1A86:7523");

    FixedPorts ports({record, ftdi_record, builtin_record});
    EXPECT_TRUE(updater::check_usbid("com12", ports));
    EXPECT_TRUE(updater::check_usbid("\\\\.\\COM12", ports));  // the device-namespace form
    EXPECT_FALSE(updater::check_usbid("COM4", ports));
    EXPECT_FALSE(updater::check_usbid("COM1", ports));
}

TEST(WindowsPortRecord, PortsKnownOnlyByNameAreAddedOnce) {
    std::vector<PortRecord> records = {{"COM3", "USB Serial Device (COM3)", "USB VID:PID=1:2"}};
    updater::add_unlisted_ports(records, {"com3", "COM7", "", "COM7"});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].description, "USB Serial Device (COM3)");  // the SetupAPI record stays
    EXPECT_EQ(records[1].device, "COM7");
    EXPECT_EQ(records[1].description, "n/a");
    EXPECT_EQ(records[1].hwid, "n/a");
}

/*
 * Checks how the serial ports of a Mac are found by walking its device registry, using an
 * in-memory registry in place of the system's. Each test builds chains of entries from a serial
 * client up through driver and interface to a USB device, then lists the ports and compares names,
 * descriptions and hardware ids. The walk starts at the clients and climbs by parent, so a test
 * has to link the entries before it lists. Other tests cover the text form of USB locations and
 * the recognition of PIC boards from a listed port.
 */
#include "serial/macos_port_walk.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using updater::PortRecord;
using updater::macos::Registry;
using updater::macos::RegistryEntry;

// A registry made of plain entries: a class, a parent, text and number properties.
class FakeRegistry : public Registry {
  public:
    struct Node {
        std::string class_name;
        // Empty at the top of a chain, which is where a walk runs out of entries.
        std::optional<RegistryEntry> parent;
        // The transparent comparison lets find take a string_view key without building a string
        // first.
        std::map<std::string, std::string, std::less<>> texts;
        std::map<std::string, std::int64_t, std::less<>> numbers;
    };

    RegistryEntry add(Node node) {
        nodes_.push_back(std::move(node));
        // A handle is the node's position plus one, so 0 never names a node. Nodes are only ever
        // appended, which keeps earlier handles valid.
        return static_cast<RegistryEntry>(nodes_.size());
    }
    RegistryEntry add_client(std::optional<RegistryEntry> parent, const std::string& callout,
                             const std::string& tty_name) {
        Node client{"IOSerialBSDClient", parent, {}, {}};
        // An empty call-out name leaves the property out altogether, so the walk meets a missing
        // value and not an empty one.
        if (!callout.empty()) {
            client.texts["IOCalloutDevice"] = callout;
        }
        client.texts["IODialinDevice"] = "/dev/tty." + tty_name;
        client.texts["IOTTYDevice"] = tty_name;
        const RegistryEntry entry = add(std::move(client));
        clients_.push_back(entry);
        return entry;
    }
    // Links entries after they were added. add alone can only point to a parent that already
    // exists, so neither a loop nor a parent added later could be built with it.
    void set_parent(RegistryEntry entry, RegistryEntry parent) { node(entry).parent = parent; }

    std::vector<RegistryEntry> serial_clients() override { return clients_; }
    std::optional<std::string> text(RegistryEntry entry, std::string_view key) override {
        const auto& texts = node(entry).texts;
        const auto found = texts.find(key);
        return found == texts.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::int64_t> number(RegistryEntry entry, std::string_view key) override {
        const auto& numbers = node(entry).numbers;
        const auto found = numbers.find(key);
        return found == numbers.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<RegistryEntry> parent(RegistryEntry entry) override {
        // Counts each step upwards, so that a test can show the walk ends when the parents form a
        // loop.
        ++parent_calls;
        return node(entry).parent;
    }
    bool conforms_to(RegistryEntry entry, std::string_view class_name) override {
        // Compares the exact name and knows no subclasses, so a test must use the very class names
        // the walk asks for.
        return node(entry).class_name == class_name;
    }

    int parent_calls = 0;

  private:
    // at throws for a handle that was never given out, 0 included. The reference is good only
    // until the next add, which may move the nodes.
    Node& node(RegistryEntry entry) { return nodes_.at(entry - 1); }
    std::vector<Node> nodes_;
    std::vector<RegistryEntry> clients_;
};

// A USB device with its interface and the serial driver between it and the port, as macOS
// builds the chain: IOSerialBSDClient -> driver -> interface -> device.
RegistryEntry usb_chain(FakeRegistry& registry, const std::string& device_class, std::int64_t vid,
                        std::int64_t pid, const std::string& serial, std::int64_t location,
                        const std::string& product) {
    FakeRegistry::Node device{device_class, std::nullopt, {}, {}};
    device.numbers = {{"idVendor", vid}, {"idProduct", pid}, {"locationID", location}};
    // As with the call-out name, an empty serial number or product name means the device has no
    // such property.
    if (!serial.empty()) {
        device.texts["USB Serial Number"] = serial;
    }
    if (!product.empty()) {
        device.texts["USB Product Name"] = product;
    }
    const RegistryEntry d = registry.add(std::move(device));
    // The interface's class follows the device's, so that a chain is wholly of the older or the
    // newer kind. It repeats the ids but has no serial number or location, which must come from
    // the device.
    const RegistryEntry i =
        registry.add({device_class == "IOUSBDevice" ? "IOUSBInterface" : "IOUSBHostInterface",
                      d,
                      {},
                      {{"idVendor", vid}, {"idProduct", pid}, {"bInterfaceNumber", 0}}});
    // Returns the driver, the lowest entry of the chain, for the caller to hang a client under.
    return registry.add({"AppleUSBSLCOM", i, {}, {}});
}

TEST(MacosPortWalk, CallOutDevicesWithTheIdentityOfTheUsbDeviceAboveThem) {
    FakeRegistry registry;
    // Apple Silicon: IOUSBHostDevice; a CP2102N with a serial number two hubs down.
    registry.add_client(usb_chain(registry, "IOUSBHostDevice", 0x10C4, 0xEA60, "0001", 0x14210000,
                                  "CP2102N USB to UART Bridge Controller"),
                        "/dev/cu.SLAB_USBtoUART", "SLAB_USBtoUART");
    // An older Mac: IOUSBDevice; an FTDI adapter without a product name.
    registry.add_client(
        usb_chain(registry, "IOUSBDevice", 0x0403, 0x6001, "A50285BI", 0xFA130000, ""),
        "/dev/cu.usbserial-A50285BI", "usbserial-A50285BI");
    // No USB at all.
    registry.add_client(registry.add({"IOBluetoothSerialDriver", std::nullopt, {}, {}}),
                        "/dev/cu.Bluetooth-Incoming-Port", "Bluetooth-Incoming-Port");
    // A client without a call-out device is not listed.
    registry.add_client(std::nullopt, "", "dialin-only");

    const std::vector<PortRecord> ports = updater::macos::list_ports(registry);
    // Four clients were added and three are listed, in the order they were added; the checks by
    // index rely on both.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].device, "/dev/cu.SLAB_USBtoUART");
    EXPECT_EQ(ports[0].description, "CP2102N USB to UART Bridge Controller");
    // Ids are four upper-case hex digits. The location 0x14210000 splits into the bus 0x14, which
    // is 20, and the hub ports 2 and 1.
    EXPECT_EQ(ports[0].hwid, "USB VID:PID=10C4:EA60 SER=0001 LOCATION=20-2.1");
    EXPECT_EQ(ports[1].device, "/dev/cu.usbserial-A50285BI");
    EXPECT_EQ(ports[1].description, "usbserial-A50285BI");  // the tty name when USB gives none
    // Ids keep their leading zeros: 0x0403 is written 0403.
    EXPECT_EQ(ports[1].hwid, "USB VID:PID=0403:6001 SER=A50285BI LOCATION=250-1.3");
    EXPECT_EQ(ports[2].device, "/dev/cu.Bluetooth-Incoming-Port");
    EXPECT_EQ(ports[2].hwid, "n/a");
}

// A port listed from the registry decides check_usbid's question as on Linux.
class ListedPorts : public updater::PortEnumerator {
  public:
    explicit ListedPorts(Registry& registry) : registry_(registry) {}
    // Walks the registry anew on each call. Only a reference is held, so the registry must outlive
    // this object.
    std::vector<PortRecord> ports() override { return updater::macos::list_ports(registry_); }

  private:
    Registry& registry_;
};

TEST(MacosPortWalk, PicBoardsAreRecognisedByEitherNameOfTheirPort) {
    FakeRegistry registry;
    registry.add_client(
        usb_chain(registry, "IOUSBHostDevice", 0x04D8, 0x000A, "", 0x01100000, "Expansion Board"),
        "/dev/cu.usbmodem1101", "usbmodem1101");
    registry.add_client(
        usb_chain(registry, "IOUSBHostDevice", 0x1A86, 0x55D4, "5434", 0x01200000, ""),
        "/dev/cu.wchusbserial1201", "wchusbserial1201");
    ListedPorts ports(registry);
    EXPECT_TRUE(updater::check_usbid("/dev/cu.usbmodem1101", ports));
    // Only the /dev/cu name is listed, yet the /dev/tty name of the same port must be matched to
    // it.
    EXPECT_TRUE(updater::check_usbid("/dev/tty.usbmodem1101", ports));
    // A listed USB port with another vendor and product id, so being found in the list is not
    // enough.
    EXPECT_FALSE(updater::check_usbid("/dev/cu.wchusbserial1201", ports));
}

TEST(MacosPortWalk, WithoutADeviceTheInterfaceGivesTheIdentity) {
    FakeRegistry registry;
    // The interface is the only entry here that carries ids. The device above it is reached by the
    // walk but has none, so the identity must fall back to the interface.
    const RegistryEntry interface = registry.add(
        {"IOUSBHostInterface", std::nullopt, {}, {{"idVendor", 0x303A}, {"idProduct", 0x1001}}});
    // A device entry above it without ids does not hide the interface's.
    registry.set_parent(interface, registry.add({"IOUSBHostDevice", std::nullopt, {}, {}}));
    registry.add_client(registry.add({"AppleUSBACMData", interface, {}, {}}), "/dev/cu.usbmodem1",
                        "usbmodem1");
    const auto ports = updater::macos::list_ports(registry);
    ASSERT_EQ(ports.size(), 1u);
    // Serial number and location are left out of the text entirely when no entry has them.
    EXPECT_EQ(ports[0].hwid, "USB VID:PID=303A:1001");
}

TEST(MacosPortWalk, BadIdsAndALoopingRegistryGiveNoIdentityAndTheWalkEnds) {
    FakeRegistry registry;
    // Ids out of range are no identity.
    registry.add_client(usb_chain(registry, "IOUSBHostDevice", 0x10000, -1, "x", 0, ""),
                        "/dev/cu.odd", "odd");
    // A registry whose parents loop.
    const RegistryEntry a = registry.add({"IOService", std::nullopt, {}, {}});
    const RegistryEntry b = registry.add({"IOService", a, {}, {}});
    // a had to be added without a parent, since b did not exist yet; this closes the loop a, b, a.
    registry.set_parent(a, b);
    registry.add_client(a, "/dev/cu.loop", "loop");
    const auto ports = updater::macos::list_ports(registry);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].hwid, "n/a");
    EXPECT_EQ(ports[1].hwid, "n/a");
    // The count covers both ports. The limit is generous: it only shows that the walk gives up, as
    // an unbounded one would never return.
    EXPECT_LT(registry.parent_calls, 100);
}

TEST(MacosPortWalk, LocationIdsReadAsBusAndHubPorts) {
    struct Case {
        std::uint32_t id;
        const char* location;
    };
    // The top byte is the bus in decimal; the six hex digits below it are hub ports from the
    // highest down, the first after a dash and the rest after dots. 0xFA130000 gives 250, then 1
    // and 3. If the first digit is zero, the bus stands alone, as for 0x02000000.
    const Case cases[] = {
        {0x14200000, "20-2"},    {0x14210000, "20-2.1"},        {0x00100000, "0-1"},
        {0xFA130000, "250-1.3"}, {0x01234567, "1-2.3.4.5.6.7"}, {0x02000000, "2"},
        {0x14203000, "20-2"},  // a zero nibble ends the path
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::macos::usb_location(c.id), c.location) << std::hex << c.id;
    }
}

}  // namespace

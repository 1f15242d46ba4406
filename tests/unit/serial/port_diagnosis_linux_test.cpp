// What Linux shows about a port that will not open, read from fake /proc, /sys and udev-rule
// trees: the processes holding a device, USB-serial chips without a tty and why (brltty, a
// libusb program, no driver), and the device's group; and the hints made of them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/port_diagnosis_linux.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lh = serial::linux_host;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The scans take the pid to leave out as an argument, so a made-up number in the fake tree can
// stand for the running program.
constexpr int SELF = 99;

// A fake root: /proc with processes and their fd links, /sys/bus/usb/devices, udev rules.
class FakeHost {
  public:
    const fs::path& root() const { return dir_.path(); }

    // The path must be relative: joining an absolute path to the root would drop the root and
    // write to the real system. An existing file is replaced.
    void file(const fs::path& path, const std::string& text) {
        fs::create_directories((root() / path).parent_path());
        std::ofstream(root() / path, std::ios::binary) << text;
    }
    // The target is stored as text and need not exist, so a descriptor can point at /dev/ttyUSB0
    // on a machine without one. The link's own path must be free, or create_symlink throws.
    void link(const fs::path& path, const fs::path& target) {
        fs::create_directories((root() / path).parent_path());
        fs::create_symlink(target, root() / path);
    }

    // A process with descriptors 0, 1, 2 on a terminal and the rest on `open`.
    void process(int pid, const std::string& comm, const std::vector<std::string>& open,
                 const std::string& cmdline = "") {
        const fs::path dir = fs::path("proc") / std::to_string(pid);
        file(dir / "comm", comm + "\n");
        // As in the kernel's cmdline, each argument ends with a NUL. It is built as a
        // one-character string because the literal "\0" would convert to an empty string.
        file(dir / "cmdline", cmdline.empty() ? comm + std::string(1, '\0') : cmdline);
        for (int fd = 0; fd < 3; ++fd) {
            link(dir / "fd" / std::to_string(fd), "/dev/pts/0");
        }
        // The first entry of `open` becomes descriptor 3, the next 4. Tests that add fdinfo/3 rely
        // on this numbering.
        int fd = 3;
        for (const std::string& target : open) {
            link(dir / "fd" / std::to_string(fd++), target);
        }
    }

    // A USB device "<name>" with its first interface "<name>:1.0"; `driver` bound to that
    // interface (none when empty) and `tty` a child of it ("ttyUSB0", or "tty" for CDC-ACM).
    void usb(const std::string& name, const std::string& vid, const std::string& pid,
             const std::string& driver, const std::string& tty, int bus = 1, int address = 5) {
        const fs::path devices = "sys/bus/usb/devices";
        file(devices / name / "idVendor", vid + "\n");
        file(devices / name / "idProduct", pid + "\n");
        file(devices / name / "busnum", std::to_string(bus) + "\n");
        file(devices / name / "devnum", std::to_string(address) + "\n");
        // For example, device 1-2.4 gets the interface directory 1-2.4:1.0 beside its own, as
        // sysfs lists them.
        const fs::path interface = devices / (name + ":1.0");
        fs::create_directories(root() / interface);
        if (!driver.empty()) {
            // The link dangles in the fake tree; its last component carries the driver's name,
            // such as usbfs.
            link(interface / "driver", "../../../../bus/usb/drivers/" + driver);
        }
        if (!tty.empty()) {
            fs::create_directories(root() / interface / tty);
        }
    }

  private:
    testing_support::TempDir dir_{"updater-fakehost"};
};

// Both ids must stay among the known chips, because the results are dereferenced before the first
// test runs.
const serial::UsbSerialChip CH340 = *serial::known_usb_serial_chip(0x1A86, 0x7523);
const serial::UsbSerialChip CP210X = *serial::known_usb_serial_chip(0x10C4, 0xEA60);

TEST(PortHolders, TheProcessesWithTheDeviceOpenAreNamedAndTheRestLeftOut) {
    FakeHost host;
    host.process(1, "systemd", {"/dev/null"});
    // This process holds a different port, so it is no holder of ttyUSB0, yet the scan reports it
    // separately in modem_manager.
    host.process(812, "ModemManager", {"/dev/ttyUSB1"});
    host.process(4242, "screen", {"/dev/null", "/dev/ttyUSB0"});
    // The kernel cuts names to 15 characters; the command line has the whole one.
    host.process(5000, "connection_e2e_", {"/dev/ttyUSB0"},
                 std::string("/build/tests/connection_e2e_test\0--gtest_filter=x\0", 50));
    host.process(SELF, "updater", {"/dev/ttyUSB0"});  // this very run: never its own holder
    host.file("proc/self/comm", "updater\n");         // not a process number

    lh::HolderScan scan = lh::scan_holders(host.root(), "/dev/ttyUSB0", SELF);
    ASSERT_EQ(scan.holders.size(), 2u);
    EXPECT_EQ(scan.holders[0].pid, 4242);
    EXPECT_EQ(scan.holders[0].program, "screen");
    // The 15 characters of comm end at "connection_e2e_". The full name is the last path component
    // of the first argument, read up to its NUL, so the --gtest_filter argument does not appear.
    EXPECT_EQ(scan.holders[1].program, "connection_e2e_test");
    ASSERT_TRUE(scan.modem_manager);
    EXPECT_EQ(scan.modem_manager->pid, 812);

    // With holders found, the hint names just those; the ModemManager that has ttyUSB1 open is not
    // mentioned.
    EXPECT_EQ(lh::busy_hint(scan),
              "screen (process 4242) and connection_e2e_test (process 5000) have it open: close "
              "those programs, then try again.");
    EXPECT_EQ(lh::other_holders_line(scan, "/dev/ttyUSB0"),
              "Another program has /dev/ttyUSB0 open and may be taking the module's replies: "
              "screen (process 4242) and connection_e2e_test (process 5000). Close them and try "
              "again.");

    // The same processes seen from the other port: ModemManager is now the holder itself, and the
    // hint adds how to stop it and the udev setting that makes it ignore a device.
    lh::HolderScan one = lh::scan_holders(host.root(), "/dev/ttyUSB1", SELF);
    ASSERT_EQ(one.holders.size(), 1u);
    EXPECT_THAT(lh::busy_hint(one), AllOf(HasSubstr("ModemManager (process 812) has it open."),
                                          HasSubstr("`sudo systemctl stop ModemManager`"),
                                          HasSubstr("ENV{ID_MM_DEVICE_IGNORE}=\"1\"")));
    EXPECT_THAT(lh::other_holders_line(one, "/dev/ttyUSB1"),
                AllOf(HasSubstr("Another program has /dev/ttyUSB1 open"),
                      HasSubstr("`sudo systemctl stop ModemManager`")));
}

TEST(PortHolders, TheFarEndOfAPseudoTerminalIsNoRival) {
    FakeHost host;
    // A virtual module holds the master of pts/7 and keeps pts/7 itself open; a monitor holds
    // pts/7 and the master of another terminal.
    host.process(600, "esp32sim", {"/dev/ptmx", "/dev/pts/7"});
    // Descriptor 3 is the ptmx one, and tty-index 7 makes it the master of pts/7. That marks
    // process 600 as the far end, so its open pts/7 on descriptor 4 does not count against it.
    host.file("proc/600/fdinfo/3", "pos:\t0\nflags:\t02\ntty-index:\t7\n");
    host.process(700, "picocom", {"/dev/pts/ptmx", "/dev/pts/7"});
    // Index 17 ends in the digit 7: the whole number must be compared, or picocom would be left
    // out as well.
    host.file("proc/700/fdinfo/3", "pos:\t0\ntty-index:\t17\n");
    lh::HolderScan scan = lh::scan_holders(host.root(), "/dev/pts/7", SELF);
    ASSERT_EQ(scan.holders.size(), 1u);
    EXPECT_EQ(scan.holders[0].program, "picocom");
}

TEST(PortHolders, AHolderThatCannotBeSeenIsOneOfTheUsualOnes) {
    FakeHost host;
    host.process(4242, "screen", {"/dev/ttyUSB1"});
    lh::HolderScan scan = lh::scan_holders(host.root(), "/dev/ttyUSB0", SELF);
    EXPECT_TRUE(scan.holders.empty());
    EXPECT_EQ(lh::busy_hint(scan),
              "another program holds it, one whose open files this user cannot see; usually "
              "that is ModemManager, a serial monitor (screen, minicom, an IDE's monitor) or "
              "another flasher: close it and try again.");
    // The two hints differ when no holder is seen. A port that will not open surely has some cause
    // to suggest, but a claim that another program takes the replies needs a holder that was
    // found.
    EXPECT_EQ(lh::other_holders_line(scan, "/dev/ttyUSB0"), "");

    // ModemManager runs as root: its descriptors are hidden, its name is not.
    host.file("proc/812/comm", "ModemManager\n");
    // Process 812 has a comm file but no fd directory, so the scan can tell that it runs but not
    // what it has open. The hint therefore says "if it holds the port".
    scan = lh::scan_holders(host.root(), "/dev/ttyUSB0", SELF);
    EXPECT_THAT(lh::busy_hint(scan),
                HasSubstr(" ModemManager (process 812) is running; if it holds the port, stop "
                          "it with `sudo systemctl stop ModemManager`."));
    EXPECT_EQ(lh::other_holders_line(scan, "/dev/ttyUSB0"), "");
}

TEST(ChipsWithoutTty, OnlyKnownChipsWithNoTtyOnAnyInterfaceAreFound) {
    FakeHost host;
    host.usb("usb1", "1d6b", "0002", "hub", "");           // a root hub
    host.usb("1-1", "10c4", "ea60", "cp210x", "ttyUSB0");  // fine
    host.usb("1-3", "1a86", "55d4", "cdc_acm", "tty");     // fine: tty/ttyACM0
    host.usb("1-4", "046d", "c52b", "usbhid", "");         // a receiver, not serial
    // Bus 1 and address 7 are what tie this device to the node /dev/bus/usb/001/007 that brltty
    // has open below; both numbers are padded to three digits there.
    host.usb("1-2.4", "1a86", "7523", "usbfs", "", 1, 7);  // claimed away
    host.usb("3-1", "0403", "6001", "", "", 3, 2);         // no driver
    host.process(300, "brltty", {"/dev/bus/usb/001/007"});

    // Of the six devices two remain: the hub and the receiver are not known serial chips, and 1-1
    // and 1-3 have a tty.
    std::vector<lh::ChipWithoutTty> found = lh::chips_without_tty(host.root(), SELF);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].location, "1-2.4");
    EXPECT_EQ(found[0].chip.name, "CH340/CH341");
    EXPECT_EQ(found[0].interface_driver, "usbfs");
    ASSERT_TRUE(found[0].claimed_by);
    EXPECT_EQ(found[0].claimed_by->program, "brltty");
    EXPECT_EQ(found[1].location, "3-1");
    // linux_driver is the driver the chip needs, known from its ids, while interface_driver is the
    // one bound now, here none.
    EXPECT_EQ(found[1].chip.linux_driver, "ftdi_sio");
    EXPECT_EQ(found[1].interface_driver, "");
    // No process has the node of bus 3, address 2 open, so there is no claimant to name.
    EXPECT_FALSE(found[1].claimed_by);
}

TEST(Brltty, TheRuleInForceIsTheLocalOneUnlessMaskedAndItMayNameTheChip) {
    FakeHost host;
    EXPECT_EQ(lh::brltty_facts(host.root(), CH340).rule, "") << "brltty not installed";

    host.file("usr/lib/udev/rules.d/85-brltty.rules",
              "# Device: 1A86:7523\nENV{PRODUCT}==\"1a86/7523/*\", "
              "ENV{BRLTTY_BRAILLE_DRIVER}=\"bm\", GOTO=\"brltty_usb_run\"\n");
    lh::BrlttyFacts facts = lh::brltty_facts(host.root(), CH340);
    EXPECT_EQ(facts.rule, "/usr/lib/udev/rules.d/85-brltty.rules");
    EXPECT_TRUE(facts.rule_names_chip);
    EXPECT_FALSE(facts.running);
    // The same rule file is read for another chip: the rule is in force, but its text has no entry
    // for 10c4/ea60.
    EXPECT_FALSE(lh::brltty_facts(host.root(), CP210X).rule_names_chip);

    // An edited copy without the adapter's line takes the packaged rule's place.
    host.file("etc/udev/rules.d/85-brltty.rules", "# edited\n");
    // A file in /etc/udev/rules.d hides the one of the same name in /usr/lib, so the packaged line
    // for the chip no longer counts.
    facts = lh::brltty_facts(host.root(), CH340);
    EXPECT_EQ(facts.rule, "/etc/udev/rules.d/85-brltty.rules");
    EXPECT_FALSE(facts.rule_names_chip);

    // The edited copy has to go first, since a symlink cannot be created over an existing file.
    fs::remove(host.root() / "etc/udev/rules.d/85-brltty.rules");
    // A link to /dev/null in /etc is how udev rules are masked. The packaged file is still in
    // place, but the result must be no rule rather than a fall back to it.
    host.link("etc/udev/rules.d/85-brltty.rules", "/dev/null");
    // brltty has nothing open beyond its terminal: being found running does not depend on a
    // claimed device or on a rule in force.
    host.process(300, "brltty", {});
    facts = lh::brltty_facts(host.root(), CH340);
    EXPECT_EQ(facts.rule, "") << "masked";
    ASSERT_TRUE(facts.running);
    EXPECT_EQ(facts.running->pid, 300);
}

// The table fixes which evidence wins. A visible claimant is named even while brltty runs; with
// usbfs and no visible claimant, a running brltty is blamed; with no driver bound, a brltty rule
// that names the chip is enough. A bound kernel driver such as ch341 clears brltty and points to
// the kernel log.
TEST(NoTtyHint, TheCauseFollowsFromTheDriverTheClaimAndBrltty) {
    const lh::PortHolder brltty{300, "brltty"};
    const lh::PortHolder other{77, "myflasher"};
    const lh::BrlttyFacts none;
    // This rule does not name the chip, so the cases using it rest on the running process alone.
    const lh::BrlttyFacts running{brltty, "/usr/lib/udev/rules.d/85-brltty.rules", false};
    // The opposite evidence: no process is seen, but the rule names the chip.
    const lh::BrlttyFacts rule_only{std::nullopt, "/lib/udev/rules.d/85-brltty.rules", true};
    struct Case {
        std::string driver;
        std::optional<lh::PortHolder> claimed_by;
        lh::BrlttyFacts brltty;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"usbfs", brltty, none, "brltty (process 300) has taken it for a braille display"},
        {"usbfs", std::nullopt, running, "brltty (process 300) has taken it"},
        {"", std::nullopt, rule_only, "brltty has taken it for a braille display"},
        {"", std::nullopt, none,
         "no kernel driver has taken it. Load its driver with `sudo "
         "modprobe ch341`, then unplug and plug in the adapter."},
        {"usbfs", other, running, "myflasher (process 77) has claimed it through libusb"},
        {"usbfs", std::nullopt, none, "a program has claimed it through libusb"},
        {"ch341", std::nullopt, running, "its driver ch341 made none. The kernel log"},
        {"",
         std::nullopt,
         {std::nullopt, "/etc/udev/rules.d/85-brltty.rules", true},
         "If a braille display is used, delete only the line for 1a86/7523 from "
         "/etc/udev/rules.d/85-brltty.rules instead."},
    };
    for (const Case& c : cases) {
        const lh::ChipWithoutTty chip{CH340, "1-2.4", c.driver, c.claimed_by};
        const std::string hint = lh::no_tty_hint(chip, c.brltty);
        EXPECT_THAT(hint, HasSubstr("a CH340/CH341 USB-serial chip (USB 1a86:7523 at 1-2.4) is "
                                    "plugged in but has no tty: "))
            << hint;
        // Cases check a part of the hint, so the last one can look at the closing advice: a rule
        // already in /etc is edited in place, with no copying first.
        EXPECT_THAT(hint, HasSubstr(c.expected)) << hint;
    }
}

TEST(NoTtyHint, BrlttysFixIsWordedForThoseWhoUseABrailleDisplayToo) {
    // The field's case: brltty runs as root and has claimed the chip through usbfs.
    FakeHost host;
    EXPECT_EQ(lh::no_tty_cause(host.root(), SELF), "") << "no chip at all";
    host.usb("3-1", "0403", "6001", "usbfs", "", 3, 4);
    // udev's PRODUCT drops leading zeros, so chip 0403:6001 must be looked up as 403/6001. The
    // hint uses both forms: the padded one for the chip, the short one for the line to delete.
    host.file("usr/lib/udev/rules.d/85-brltty.rules", "ENV{PRODUCT}==\"403/6001/*\", GOTO=\"x\"\n");
    // With just a name and no descriptors, no claimant can be found. The cause comes from usbfs on
    // the interface together with brltty running.
    host.file("proc/300/comm", "brltty\n");  // its descriptors cannot be read

    // The packaged rule lies in /usr/lib, so the advice is to copy it to /etc before deleting the
    // chip's line.
    EXPECT_EQ(lh::no_tty_cause(host.root(), SELF),
              "an FT232R USB-serial chip (USB 0403:6001 at 3-1) is plugged in but has no tty: the "
              "braille display service brltty (process 300) has taken it for a braille display. "
              "If no braille display is used on this computer, mask brltty's udev rule: `sudo ln "
              "-sf /dev/null /etc/udev/rules.d/85-brltty.rules`, then `sudo udevadm control "
              "--reload-rules`, and unplug and plug in the adapter. If a braille display is "
              "used, copy /usr/lib/udev/rules.d/85-brltty.rules to /etc/udev/rules.d/ and delete "
              "there only the line for 403/6001 instead.");
}

TEST(PermissionHint, TheGroupTheCommandToJoinItAndTheNewLogin) {
    lh::DeviceAccess access;
    access.device = "/dev/ttyUSB0";
    access.owner = "root";
    access.group = "uucp";
    // Mode 0660 gives the group read and write access, so joining it would help; the membership
    // flags then choose between the next three wordings.
    access.mode = 0660;
    access.user = "ana";

    EXPECT_EQ(lh::permission_hint(access),
              "/dev/ttyUSB0 belongs to the group uucp, which user ana is not in: join it with "
              "`sudo usermod -a -G uucp ana`, then log out and in again (a new group applies "
              "from the next login on).");

    // The database lists the user, but the process does not have the group yet: groups are set at
    // login, so another usermod would change nothing.
    access.member_by_database = true;
    EXPECT_EQ(lh::permission_hint(access),
              "user ana is in the group uucp that /dev/ttyUSB0 belongs to, but this login began "
              "before joining it: log out and in again (a new group applies from the next login "
              "on).");

    // The process already has the group and the mode allows it, so ordinary permissions cannot be
    // what refuses access.
    access.member_now = true;
    EXPECT_THAT(lh::permission_hint(access), HasSubstr("a security module or a sandbox"));

    // Joining does not help where the group has no access, or the group is root's.
    access = {};
    access.device = "/dev/ttyUSB0";
    access.owner = "root";
    access.group = "dialout";
    // Mode 0600 has no group bits, so even a member of dialout would be refused.
    access.mode = 0600;
    access.user = "ana";
    EXPECT_EQ(lh::permission_hint(access),
              "/dev/ttyUSB0 (owner root, group dialout, mode 0600) gives no group of users read "
              "and write access, so joining a group does not help: a udev rule must give it a "
              "group such as dialout and MODE=\"0660\".");
    // The mode allows the group again, so what rules out joining here is the group alone; no
    // usermod command may be offered for it.
    access.mode = 0660;
    access.group = "root";
    access.system_group = true;
    EXPECT_THAT(lh::permission_hint(access),
                AllOf(HasSubstr("joining a group does not help"), Not(HasSubstr("usermod"))));

    // A user without a name in the user database.
    access = {};
    access.device = "/dev/ttyUSB0";
    access.group = "dialout";
    access.mode = 0660;
    // With no user name known, the command carries $USER for the shell to fill in.
    EXPECT_THAT(lh::permission_hint(access), HasSubstr("`sudo usermod -a -G dialout $USER`"));
}

TEST(PermissionHint, TheFactsOfARealFileAreRead) {
    testing_support::TempDir dir("updater-access");
    const fs::path device = dir / "ttyUSB7";
    std::ofstream(device) << "";
    // chmod sets the exact mode, which the umask would otherwise influence when the file is
    // created.
    ASSERT_EQ(::chmod(device.c_str(), 0640), 0);
    std::optional<lh::DeviceAccess> access = lh::device_access(device.string());
    ASSERT_TRUE(access);
    // Just the permission bits are kept: stat's mode for a regular file also carries the file
    // type, 0100640 here.
    EXPECT_EQ(access->mode, 0640u);
    EXPECT_TRUE(access->member_now) << "a new file gets this process's group";
    EXPECT_FALSE(access->group.empty());
    EXPECT_FALSE(access->owner.empty());
    // A path that does not exist gives an empty result instead of an exception.
    EXPECT_FALSE(lh::device_access((dir / "none").string()));
}

TEST(ResolvedDevice, LinksLeadToTheDeviceAndAMissingNameStaysAsGiven) {
    testing_support::TempDir dir("updater-resolve");
    std::ofstream(dir / "ttyUSB3") << "";
    fs::create_symlink(dir / "ttyUSB3", dir / "by-id");
    // The expected path is made canonical too, since the temporary directory may itself lie behind
    // a symlink.
    EXPECT_EQ(lh::resolved_device((dir / "by-id").string()),
              fs::canonical(dir / "ttyUSB3").string());
    EXPECT_EQ(lh::resolved_device("/dev/ttyUSB-none"), "/dev/ttyUSB-none");
}

}  // namespace

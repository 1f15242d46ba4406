/*
 * Finds out from /proc, /sys, the udev rules and the user database why a serial port is missing,
 * busy or refused, and words a hint for it. Functions such as scan_holders, chips_without_tty,
 * brltty_facts and device_access gather facts into structs; busy_hint, no_tty_hint and
 * permission_hint turn those into text. The walks over /proc and /sys start from a root folder
 * passed in, which is "/" for the two platform functions at the end. What cannot be read counts as
 * absent, so a hint may rest on partial facts.
 */
#include "serial/port_diagnosis_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace serial::linux_host {
namespace {

namespace fs = std::filesystem;

// Compared with the whole comm text: its 12 characters fit the kernel's limit of 15, so the name
// is not cut there.
constexpr std::string_view MODEM_MANAGER = "ModemManager";
constexpr std::string_view STOP_MODEM_MANAGER =
    "ModemManager probes serial ports for modems: stop it with `sudo systemctl stop "
    "ModemManager`, or keep it off this adapter with a udev rule that sets "
    "ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
constexpr std::string_view DEFAULT_BRLTTY_RULE = "85-brltty.rules";

// A small text file of /proc or /sys without its trailing line end.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // number() accepts no trailing characters and process names are compared whole, so "1a86\n"
    // must lose its line end. NUL bytes stay, because program_of splits the command line at them.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The whole text must be digits of the base: "12a" in base 10, an empty text or a value too large
// for unsigned gives nothing. This is how processes() tells the folder "123" from "self".
std::optional<unsigned> number(std::string_view text, int base) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing, as when a process
    // exits during a scan; the result is then empty or holds what was read so far.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    // Directory order is unspecified. Sorting makes it repeatable which chip, interface or rule
    // file comes first.
    std::sort(found.begin(), found.end());
    return found;
}

// The process's name as ps shows it; the kernel cuts that to 15 characters, so the program's
// own name from its command line is taken where it continues the cut one.
std::string program_of(const fs::path& process) {
    std::string comm = read_text(process / "comm").value_or("");
    if (auto cmdline = read_text(process / "cmdline")) {
        // NUL separates the arguments. Without one, find gives npos and substr takes the whole
        // text.
        const std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
        const std::string base = fs::path(argv0).filename().string();
        // A comm of "serial-monitor-" (15 characters) with argv0 "/usr/bin/serial-monitor-gui"
        // gives "serial-monitor-gui". A base name that does not continue comm, such as an
        // interpreter's, is ignored.
        if (!comm.empty() && base.size() > comm.size() && base.starts_with(comm)) {
            return base;
        }
    }
    return comm.empty() ? std::string("a program") : comm;
}

// The numbered folders of root/proc: one per process.
std::vector<std::pair<int, fs::path>> processes(const fs::path& root) {
    std::vector<std::pair<int, fs::path>> found;
    for (const fs::path& entry : entries(root / "proc")) {
        if (auto pid = number(entry.filename().string(), 10)) {
            found.emplace_back(static_cast<int>(*pid), entry);
        }
    }
    // entries() sorts by path, which puts "10" before "9". Sorting again by number makes the
    // lowest process id come first.
    std::sort(found.begin(), found.end());
    return found;
}

// Compares the text of each descriptor link, so `device` must be a resolved path. A process whose
// fd folder this user may not list looks the same as one that does not hold the device.
bool holds(const fs::path& process, const std::string& device) {
    for (const fs::path& fd : entries(process / "fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(fd, error);
        if (!error && target.string() == device) {
            return true;
        }
    }
    return false;
}

// The number of a pseudo-terminal's device ("/dev/pts/7" -> 7).
std::optional<unsigned> pseudo_terminal_index(const std::string& device) {
    constexpr std::string_view prefix = "/dev/pts/";
    if (!device.starts_with(prefix)) {
        return std::nullopt;
    }
    return number(std::string_view(device).substr(prefix.size()), 10);
}

// True when the process holds the master side of pseudo-terminal `index`: it is the far end of
// the line (a virtual module, a terminal), not a program competing for the module's replies.
// A master's fd links to the ptmx device; its fdinfo names the terminal it serves.
bool holds_master_of(const fs::path& process, unsigned index) {
    const std::string wanted = "tty-index:\t" + std::to_string(index);
    for (const fs::path& fd : entries(process / "fd")) {
        std::error_code error;
        // Only the last path component counts, as the master may show as /dev/ptmx or
        // /dev/pts/ptmx. A failed read gives an empty path and is skipped.
        if (fs::read_symlink(fd, error).filename() != "ptmx" || error) {
            continue;
        }
        // Puts back the line end that read_text removed, so the index is found on the last line
        // too. Searching with the line end keeps index 1 from matching "tty-index:\t12".
        const std::string info = read_text(process / "fdinfo" / fd.filename()).value_or("") + "\n";
        if (info.find(wanted + "\n") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string described(const PortHolder& holder) {
    return fmt::format("{} (process {})", holder.program, holder.pid);
}

// "a (process 1)", "a (process 1) and b (process 2)", "a (process 1), b (process 2) and ...".
std::string holder_list(const std::vector<PortHolder>& holders) {
    std::string list;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) {
            list += i + 1 == holders.size() ? " and " : ", ";
        }
        list += described(holders[i]);
    }
    return list;
}

bool modem_manager_among(const std::vector<PortHolder>& holders) {
    return std::any_of(holders.begin(), holders.end(),
                       [](const PortHolder& h) { return h.program == MODEM_MANAGER; });
}

std::string chip_clause(const ChipWithoutTty& found) {
    return fmt::format("{} USB-serial chip (USB {:04x}:{:04x} at {}) is plugged in but has no tty",
                       with_article(found.chip), found.chip.vid, found.chip.pid, found.location);
}

std::string brltty_fix(const ChipWithoutTty& found, const BrlttyFacts& brltty) {
    // Without a rule on record, for instance when only a running brltty points here, the usual
    // packaged path stands in so that the commands still name a file.
    const std::string rule = brltty.rule.empty()
                                 ? "/usr/lib/udev/rules.d/" + std::string(DEFAULT_BRLTTY_RULE)
                                 : brltty.rule;
    // udev matches an override by file name, so the masking link has to carry the same name as the
    // rule.
    const std::string name = fs::path(rule).filename().string();
    std::string who = "the braille display service brltty";
    // The process seen holding this chip is named ahead of a brltty that merely runs.
    if (found.claimed_by) {
        who += fmt::format(" (process {})", found.claimed_by->pid);
    } else if (brltty.running) {
        who += fmt::format(" (process {})", brltty.running->pid);
    }
    // udev names a product as vendor/product/version in hexadecimal without leading zeros.
    const std::string product = fmt::format("{:x}/{:x}", found.chip.vid, found.chip.pid);
    // A rule in /etc/udev/rules.d is the local one already: it is edited in place.
    const std::string keep_braille =
        rule.starts_with("/etc/")
            ? fmt::format("delete only the line for {} from {} instead", product, rule)
            : fmt::format(
                  "copy {} to /etc/udev/rules.d/ and delete there only the line for {} "
                  "instead",
                  rule, product);
    return fmt::format(
        "{}: {} has taken it for a braille display. If no braille display is used on this "
        "computer, mask brltty's udev rule: `sudo ln -sf /dev/null /etc/udev/rules.d/{}`, then "
        "`sudo udevadm control --reload-rules`, and unplug and plug in the adapter. If a braille "
        "display is used, {}.",
        chip_clause(found), who, name, keep_braille);
}

}  // namespace

// Passes once over the processes and notes both who has the device open and whether ModemManager
// runs at all. The second is kept even when no descriptor of it is visible, so that busy_hint can
// still name it as a suspect.
HolderScan scan_holders(const fs::path& root, const std::string& device, int self) {
    HolderScan scan;
    const std::optional<unsigned> pty = pseudo_terminal_index(device);
    for (const auto& [pid, process] : processes(root)) {
        // The calling program may have the device open itself and must not be reported as a
        // competitor.
        if (pid == self) {
            continue;
        }
        // For /dev/pts/7, a process that has the terminal open and also holds the master of index
        // 7 is left out; one that has only the terminal open counts.
        const bool holder = holds(process, device) && !(pty && holds_master_of(process, *pty));
        const bool modem_manager = read_text(process / "comm").value_or("") == MODEM_MANAGER;
        if (!holder && !modem_manager) {
            continue;
        }
        PortHolder found{pid, program_of(process)};
        // This copy must come before the move below, which empties `found`. A ModemManager that
        // holds the port is recorded in both fields.
        if (modem_manager && !scan.modem_manager) {
            scan.modem_manager = found;
        }
        if (holder) {
            scan.holders.push_back(std::move(found));
        }
    }
    return scan;
}

// Meant for a port already known to be busy: with no visible holder it still says that another
// program has it, where other_holders_line returns an empty text.
std::string busy_hint(const HolderScan& scan) {
    if (!scan.holders.empty()) {
        const std::string list = holder_list(scan.holders);
        const char* verb = scan.holders.size() == 1 ? "has" : "have";
        // One ModemManager among several holders turns the advice to stopping that service; the
        // list still names the others.
        if (modem_manager_among(scan.holders)) {
            return fmt::format("{} {} it open. {}; then try again.", list, verb,
                               STOP_MODEM_MANAGER);
        }
        return fmt::format("{} {} it open: close {}, then try again.", list, verb,
                           scan.holders.size() == 1 ? "that program" : "those programs");
    }
    std::string hint = fmt::format(
        "another program holds it, one whose open files this user cannot see; usually that is "
        "{}: close it and try again.",
        USUAL_PORT_HOLDERS);
    if (scan.modem_manager) {
        hint += fmt::format(
            " {} is running; if it holds the port, stop it with `sudo systemctl "
            "stop ModemManager`.",
            described(*scan.modem_manager));
    }
    return hint;
}

std::string other_holders_line(const HolderScan& scan, const std::string& device) {
    if (scan.holders.empty()) {
        return {};
    }
    std::string line =
        fmt::format("Another program has {} open and may be taking the module's replies: {}.",
                    device, holder_list(scan.holders));
    if (modem_manager_among(scan.holders)) {
        return line + fmt::format(" {}; then try again.", STOP_MODEM_MANAGER);
    }
    return line +
           (scan.holders.size() == 1 ? " Close it and try again." : " Close them and try again.");
}

// Keeps the USB devices with a known chip and drops those with a tty under one of their
// interfaces. Each one left gets the driver of its first interface and the process that has its
// USB node open, the facts by which no_tty_hint chooses its text.
std::vector<ChipWithoutTty> chips_without_tty(const fs::path& root, int self) {
    std::vector<ChipWithoutTty> found;
    const std::vector<fs::path> all = entries(root / "sys" / "bus" / "usb" / "devices");
    for (const fs::path& device : all) {
        const std::string name = device.filename().string();
        if (name.find(':') != std::string::npos) {
            continue;  // an interface of a device
        }
        const auto vid = number(read_text(device / "idVendor").value_or(""), 16);
        const auto pid = number(read_text(device / "idProduct").value_or(""), 16);
        // The range is checked before the casts below: 0x110C4 cut to 16 bits would become 0x10C4
        // and pass for a known vendor.
        if (!vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF) {
            continue;
        }
        const auto chip = known_usb_serial_chip(static_cast<std::uint16_t>(*vid),
                                                static_cast<std::uint16_t>(*pid));
        if (!chip) {
            continue;
        }
        // Its interfaces are listed beside it as "<device>:<configuration>.<interface>"; a
        // serial driver puts the tty under the interface ("ttyUSB0", or "tty/ttyACM0").
        bool has_tty = false;
        std::optional<fs::path> first_interface;
        for (const fs::path& entry : all) {
            // The colon keeps device "1-2" from taking "1-2.1:1.0", which belongs to another
            // device behind a hub on that port.
            if (!entry.filename().string().starts_with(name + ":")) {
                continue;
            }
            if (!first_interface) {
                first_interface = entry;
            }
            for (const fs::path& child : entries(entry)) {
                // A tty under a single interface is enough, so a two-port chip with one working
                // port is not reported.
                has_tty = has_tty || child.filename().string().starts_with("tty");
            }
        }
        if (has_tty) {
            continue;
        }
        ChipWithoutTty orphan{*chip, name, {}, std::nullopt};
        if (first_interface) {
            std::error_code error;
            // The driver entry is a link whose last component is the driver's name. With no driver
            // bound there is no link, and interface_driver stays empty.
            const fs::path driver = fs::read_symlink(*first_interface / "driver", error);
            if (!error) {
                orphan.interface_driver = driver.filename().string();
            }
        }
        // A program that claims the chip through libusb holds its node under /dev/bus/usb.
        const auto bus = number(read_text(device / "busnum").value_or(""), 10);
        const auto address = number(read_text(device / "devnum").value_or(""), 10);
        if (bus && address) {
            HolderScan scan =
                scan_holders(root, fmt::format("/dev/bus/usb/{:03}/{:03}", *bus, *address), self);
            if (!scan.holders.empty()) {
                // Of several holders only the one with the lowest process id is kept.
                orphan.claimed_by = scan.holders.front();
            }
        }
        found.push_back(std::move(orphan));
    }
    return found;
}

// Returns at the first brltty rule file still in force, so rule_names_chip speaks of that file
// alone. With none in force, only `running` can be set.
BrlttyFacts brltty_facts(const fs::path& root, const UsbSerialChip& chip) {
    BrlttyFacts facts;
    for (const auto& [pid, process] : processes(root)) {
        if (read_text(process / "comm").value_or("") == "brltty") {
            facts.running = PortHolder{pid, "brltty"};
            break;
        }
    }
    // A rule of the same name in /etc/udev/rules.d takes the place of the packaged one; a link
    // to /dev/null (or an empty file) masks it.
    const fs::path local = root / "etc" / "udev" / "rules.d";
    // The local folder comes last: overrides of packaged rules are looked up by name inside the
    // loop, and this final pass finds rules that exist only there.
    for (const fs::path& dir :
         {root / "usr" / "lib" / "udev" / "rules.d", root / "lib" / "udev" / "rules.d", local}) {
        for (const fs::path& file : entries(dir)) {
            const std::string name = file.filename().string();
            if (name.find("brltty") == std::string::npos || !name.ends_with(".rules")) {
                continue;
            }
            const fs::path override_file = local / name;
            std::error_code error;
            const fs::path link = fs::read_symlink(override_file, error);
            // read_symlink fails on a regular or missing file, which here only means that no link
            // masks the rule.
            if (!error && link == "/dev/null") {
                continue;
            }
            const std::optional<std::string> text =
                read_text(fs::exists(override_file, error) ? override_file : file);
            // read_text strips line ends and spaces, so a file of blank lines counts as empty and
            // masks the rule as well.
            if (!text || text->empty()) {
                continue;
            }
            const bool from_local = fs::exists(override_file, error);
            // Taken relative to root and given a slash again, the path reads as on the running
            // system, such as "/usr/lib/udev/rules.d/85-brltty.rules", even when root is another
            // folder.
            facts.rule = "/" + fs::relative(from_local ? override_file : file, root).string();
            // The opening quote and the last slash pin both ends of the product: 0403:6001 is
            // searched as "403/6001/ after a quote, so a longer id does not match.
            facts.rule_names_chip =
                text->find(fmt::format("\"{:x}/{:x}/", chip.vid, chip.pid)) != std::string::npos;
            return facts;
        }
    }
    return facts;
}

// The tests run from the most specific finding to the least: brltty, a visible claimer, an unseen
// claimer, no driver, and last a driver that made no tty. Each text relies on the earlier cases
// being ruled out.
std::string no_tty_hint(const ChipWithoutTty& found, const BrlttyFacts& brltty) {
    const std::string& driver = found.interface_driver;
    const bool claimed_by_brltty = found.claimed_by && found.claimed_by->program == "brltty";
    // usbfs is the driver name the kernel shows for an interface claimed from user space, so no
    // serial driver has it.
    const bool unbound = driver.empty() || driver == "usbfs";
    // A brltty that holds the chip settles the matter. One that only runs, or a rule that names
    // the chip, is weaker evidence and counts only when no kernel driver is bound and no other
    // claimer was seen.
    if (claimed_by_brltty || (unbound && found.claimed_by == std::nullopt &&
                              (brltty.running || brltty.rule_names_chip))) {
        return brltty_fix(found, brltty);
    }
    if (found.claimed_by) {
        return fmt::format(
            "{}: {} has claimed it through libusb. Close that program, then unplug and plug in "
            "the adapter.",
            chip_clause(found), described(*found.claimed_by));
    }
    if (driver == "usbfs") {
        return fmt::format(
            "{}: a program has claimed it through libusb (one whose open files this user cannot "
            "see). Close that program, then unplug and plug in the adapter.",
            chip_clause(found));
    }
    if (driver.empty()) {
        return fmt::format(
            "{}: no kernel driver has taken it. Load its driver with `sudo modprobe {}`, then "
            "unplug and plug in the adapter.",
            chip_clause(found), found.chip.linux_driver);
    }
    return fmt::format(
        "{}: its driver {} made none. The kernel log (`sudo dmesg`) tells why; unplug and plug in "
        "the adapter.",
        chip_clause(found), driver);
}

std::string no_tty_cause(const fs::path& root, int self) {
    const std::vector<ChipWithoutTty> chips = chips_without_tty(root, self);
    if (chips.empty()) {
        return {};
    }
    // Only the first chip in path order is explained, even when several lack a tty.
    return no_tty_hint(chips.front(), brltty_facts(root, chips.front().chip));
}

// Turns a link such as one under /dev/serial/by-id into the device path that descriptor links
// show, which holds() needs. A path that cannot be resolved comes back as given.
std::string resolved_device(const std::string& port) {
    std::error_code error;
    const fs::path canonical = fs::canonical(port, error);
    return error ? port : canonical.string();
}

// Looks up group membership twice, for this process and in the user database, because a difference
// between the two means that a new login is needed. Gives nothing when the device cannot be
// examined.
std::optional<DeviceAccess> device_access(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return std::nullopt;
    }
    DeviceAccess access;
    access.device = device;
    // Drops the file type and keeps the permission bits: 020660 for a character device becomes
    // 0660.
    access.mode = static_cast<unsigned>(st.st_mode & 07777);
    access.system_group = st.st_gid == 0;
    std::vector<char> buffer(16384);
    group gr{};
    group* gr_found = nullptr;
    ::getgrgid_r(st.st_gid, &gr, buffer.data(), buffer.size(), &gr_found);
    // gr_name points into `buffer`, which the next lookup overwrites, so the name is copied now.
    // An id without an entry is shown as its number.
    access.group = gr_found != nullptr ? std::string(gr_found->gr_name) : std::to_string(st.st_gid);
    passwd pw{};
    passwd* pw_found = nullptr;
    ::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &pw_found);
    access.owner = pw_found != nullptr ? std::string(pw_found->pw_name) : std::to_string(st.st_uid);

    // Group membership as this process has it now ...
    std::vector<gid_t> now(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    // The vector has at least one slot, because a size of 0 makes getgroups return the count
    // without storing anything.
    const int count = ::getgroups(static_cast<int>(now.size()), now.data());
    now.resize(static_cast<std::size_t>(std::max(count, 0)));
    // getgroups need not include the effective group, so it is added by hand.
    now.push_back(::getegid());
    access.member_now = std::find(now.begin(), now.end(), st.st_gid) != now.end();

    // ... and as the next login will have it.
    pw_found = nullptr;
    ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &pw_found);
    if (pw_found != nullptr) {
        access.user = pw_found->pw_name;
        const gid_t primary = pw_found->pw_gid;
        int listed = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(listed));
        // A negative result means the list did not fit, and `listed` then holds the number needed.
        // For a user in 70 groups the first call fails at 64, and the second fills 70 slots.
        if (::getgrouplist(access.user.c_str(), primary, groups.data(), &listed) < 0) {
            groups.resize(static_cast<std::size_t>(listed));
            ::getgrouplist(access.user.c_str(), primary, groups.data(), &listed);
        }
        // Cuts the unused slots off: they hold 0, which would pass for membership in group 0.
        groups.resize(static_cast<std::size_t>(std::max(listed, 0)));
        access.member_by_database =
            std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    }
    return access;
}

// Each test relies on the ones before it: whether the group can give access at all, whether the
// user is in it, whether this login knows that. What is left can only be a restriction outside the
// file's mode.
std::string permission_hint(const DeviceAccess& a) {
    // Both bits are required: mode 0640 leaves 040 and fails, 0660 leaves 060 and passes.
    constexpr unsigned GROUP_READ_WRITE = 060;
    // Without a known user name the shell fills in $USER when the command is run.
    const std::string user = a.user.empty() ? std::string("$USER") : a.user;
    if (a.system_group || (a.mode & GROUP_READ_WRITE) != GROUP_READ_WRITE) {
        return fmt::format(
            "{} (owner {}, group {}, mode {:04o}) gives no group of users read and write access, "
            "so joining a group does not help: a udev rule must give it a group such as dialout "
            "and MODE=\"0660\".",
            a.device, a.owner, a.group, a.mode);
    }
    if (!a.member_by_database) {
        return fmt::format(
            "{} belongs to the group {}, which user {} is not in: join it with `sudo usermod -a "
            "-G {} {}`, then log out and in again (a new group applies from the next login on).",
            a.device, a.group, user, a.group, user);
    }
    if (!a.member_now) {
        return fmt::format(
            "user {} is in the group {} that {} belongs to, but this login began before joining "
            "it: log out and in again (a new group applies from the next login on).",
            user, a.group, a.device);
    }
    return fmt::format(
        "user {} is in the group {} that {} belongs to and may still not open it: a security "
        "module or a sandbox (snap, flatpak) may keep serial devices from this program.",
        user, a.group, a.device);
}

}  // namespace serial::linux_host

namespace serial {

// Any chip without a tty may be the one meant: tty names are handed out in turn, so the name
// given does not tell which.
std::string missing_port_cause(const std::string& /*port*/) {
    // The own process id keeps this program from being named as the one that claimed the chip.
    return linux_host::no_tty_cause("/", static_cast<int>(::getpid()));
}

std::string other_holders_of(const std::string& port) {
    // Resolved before the scan, which compares paths as text; the sentence then names the resolved
    // device too.
    const std::string device = linux_host::resolved_device(port);
    return linux_host::other_holders_line(
        linux_host::scan_holders("/", device, static_cast<int>(::getpid())), device);
}

}  // namespace serial

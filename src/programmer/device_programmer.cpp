/*
 * Opens the serial link to an ESP32 module, gets the flasher stub running on it, and then reads,
 * erases and writes its flash. Construction ends with a live loader in esp_. The flash operations
 * reach it through loader(), and the link speed, the detected flash size and the partition table
 * are shared between them. Reads may run slower than writes, so current_baudrate_ tracks the link
 * while baudrate_ holds the speed the run settled on. With an automatic speed, a failing write can
 * drop the loader, reconnect one rung lower and resume, which replaces esp_ in the middle of a
 * call.
 */
#include "programmer/device_programmer.h"

#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/format.h"
#include "esp/flash_range.h"
#include "esp/sector_plan.h"
#include "programmer/flash_area.h"
#include "programmer/partitions.h"
#include "programmer/retry.h"

namespace updater {
namespace {

// Attempts of one erase or write call, and of the chip question, before the first failure is
// reported.
constexpr int TRANSFER_ATTEMPTS = 3;
constexpr int CHIP_ID_ATTEMPTS = 2;

// The steady clock never jumps, so a change of the system time during a long erase cannot distort
// the duration.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Lower-cases only names that start with "com" in any case followed by a digit: "COM3" becomes
// "com3", while "/dev/ttyUSB0" comes back unchanged because case matters there. The length test
// comes first so that index 3 exists. The casts to unsigned char are needed because the cctype
// functions are undefined for negative values.
std::string normalise_port_name(const std::string& port) {
    if (port.size() >= 4 && std::tolower(static_cast<unsigned char>(port[0])) == 'c' &&
        std::tolower(static_cast<unsigned char>(port[1])) == 'o' &&
        std::tolower(static_cast<unsigned char>(port[2])) == 'm' &&
        std::isdigit(static_cast<unsigned char>(port[3]))) {
        std::string lower = port;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return lower;
    }
    return port;
}

// A normal start reaches the stub at DEFAULT_BAUD_RATE and only then changes speed, either by
// probing the ladder or by one plain switch. A continuation returns before both, and before auto_
// is assigned.
DeviceProgrammer::DeviceProgrammer(Console& console, const ProgrammerOptions& options,
                                   ProgrammerSeams seams)
    : console_(console),
      seams_(std::move(seams)),
      baudrate_(options.speed),
      current_baudrate_(options.speed),
      ulvaro_(options.mode == LinkMode::Bridge),
      debug_(options.debug) {
    esp_port_ = normalise_port_name(options.port);
    debug_line(fmt::format("Connecting to ESP32 with baudrate: {}", baudrate_));

    if (options.continuation) {
        // A run with -x left the stub running at the asked-for speed: attach to it as it is.
        esp_ = seams_.attach_running_stub(esp_port_, baudrate_, console_);
        return;
    }

    // The answer decides whether automatic speed is allowed, because choose_speed() recovers from
    // a failed rung by resetting the module.
    const bool resets = connect_to_stub();
    if (options.auto_speed) {
        if (!resets) {
            throw Classified<InputError>(
                ErrorClass::Input,
                fmt::format("-s auto cannot be used on {}: nothing can reset the module there "
                            "(the port has no modem lines and no bridge answers), so a speed "
                            "that fails could not be stepped down from. Give the speed as a "
                            "number with -s.",
                            esp_port_));
        }
        auto_ = options.auto_speed;
        choose_speed(0);
    } else if (baudrate_ != DEFAULT_BAUD_RATE) {
        esp_->change_baud(baudrate_);
    }
}

// Brings the module from reset to a running stub at DEFAULT_BAUD_RATE and returns whether a reset
// can reach it. Over the bridge, programming mode is entered first, so the loader must not reset
// the module again and uses NoReset for both detection and connection. choose_speed() and
// step_down() call this again after dropping the old loader.
bool DeviceProgrammer::connect_to_stub() {
    esp::ConnectMode mode = esp::ConnectMode::DefaultReset;
    if (ulvaro_) {
        enter_vorlix_programming_mode();
        mode = esp::ConnectMode::NoReset;
    }
    auto rom = seams_.detect_chip(esp_port_, DEFAULT_BAUD_RATE, mode, console_);
    if (ulvaro_) {
        rom->connect(esp::ConnectMode::NoReset);
    } else {
        rom->connect();
    }
    const bool resets = ulvaro_ ? bridge_detected_ : rom->reset_reaches_module();
    esp_ = rom->run_stub();
    return resets;
}

// Tries the rungs in ladder order, beginning at index `from`, and keeps the first that proves
// itself. With rungs 921600 and 460800 and `from` 0, a failure at 921600 resets the module,
// reconnects and tries 460800. The link must be at DEFAULT_BAUD_RATE on entry. A failure to
// reconnect is thrown inside the handler, so it leaves this method and is not taken for a failed
// rung.
void DeviceProgrammer::choose_speed(std::size_t from) {
    const std::vector<std::uint32_t>& ladder = auto_->ladder;
    for (std::size_t rung = from; rung < ladder.size(); ++rung) {
        const std::uint32_t baud = ladder[rung];
        if (baud == DEFAULT_BAUD_RATE) {
            // Where the connection already runs: proven by the stub's upload.
            settle_at(baud);
            return;
        }
        try {
            esp_->change_baud_and_prove(baud);
            settle_at(baud);
            return;
        } catch (const Failure& e) {
            debug_line(fmt::format(
                "Link speed {} failed ({}); resetting the module to try {}", baud, e.what(),
                rung + 1 < ladder.size() ? ladder[rung + 1] : DEFAULT_BAUD_RATE));
            // The module may be listening at the new speed or at none: start again from reset.
            esp_.reset();
            connect_to_stub();
        }
    }
    // Reached when every rung failed or `from` is already past the end. No switch is needed, since
    // the latest connect_to_stub() left the link at this speed.
    settle_at(DEFAULT_BAUD_RATE);
}

// Records the speed without changing the link, so the caller must already have the link running at
// `baud`. Setting baudrate_ as well makes it the speed set_baudrate(false) returns to from now on.
void DeviceProgrammer::settle_at(std::uint32_t baud) {
    baudrate_ = baud;
    current_baudrate_ = baud;
    debug_line(fmt::format("Link speed: {} baud (-s auto)", baud));
    if (auto_->settled) {
        try {
            auto_->settled(baud);
        } catch (const std::exception& e) {
            // The next run probes again; this one goes on.
            console_.eprint(fmt::format("Warning: the link speed is not remembered: {}", e.what()));
        }
    }
}

// Finds the first rung slower than the current speed, which relies on the ladder running from fast
// to slow. With 921600, 460800 and 230400 and a failure at 460800, `next` becomes 2 and 230400 is
// tried. Past the last rung, DEFAULT_BAUD_RATE is used.
void DeviceProgrammer::step_down(const Failure& failure) {
    const std::vector<std::uint32_t>& ladder = auto_->ladder;
    std::size_t next = 0;
    while (next < ladder.size() && ladder[next] >= current_baudrate_) {
        ++next;
    }
    const std::uint32_t lower = next < ladder.size() ? ladder[next] : DEFAULT_BAUD_RATE;
    // Reported before choose_speed() overwrites current_baudrate_. The speed named is the first to
    // be tried; the link may settle lower if that one fails too.
    reporter_->note(
        {NoteKind::Warning,
         fmt::format("The write failed at {} baud: stepping down to {} baud and going "
                     "on from the start of the region",
                     current_baudrate_, lower),
         {{"speed", std::int64_t{current_baudrate_}}, {"next_speed", std::int64_t{lower}}}});
    debug_line(fmt::format("Write failed at {} baud ({}); stepping down", current_baudrate_,
                           failure.what()));
    esp_.reset();
    connect_to_stub();
    choose_speed(next);
}

DeviceProgrammer::~DeviceProgrammer() = default;

// esp_ is empty after a reconnect that failed. Going through here turns any later use into a
// Connection failure instead of a null dereference.
esp::Loader& DeviceProgrammer::loader() {
    if (!esp_) {
        throw Classified<Failure>(ErrorClass::Connection, "The connection to the module is closed");
    }
    return *esp_;
}

std::uint32_t DeviceProgrammer::get_baudrate(bool read) const {
    if (read && baudrate_ > MAXPICREAD_BAUD_RATE) {
        return MAXPICREAD_BAUD_RATE;
    }
    return baudrate_;
}

// Does nothing when the link already has the wanted speed, so a run at or below
// MAXPICREAD_BAUD_RATE does not switch around its reads. A closed connection is swallowed here too
// and shows at the next loader() call.
void DeviceProgrammer::set_baudrate(bool read) {
    std::uint32_t wanted = get_baudrate(read);
    if (current_baudrate_ == wanted) {
        return;
    }
    current_baudrate_ = wanted;
    try {
        loader().change_baud(wanted);
    } catch (const Failure&) {
        // A failed switch is ignored; the next transfer shows whether the link still works.
    }
}

void DeviceProgrammer::require_on_flash(std::uint32_t offset, std::uint64_t size,
                                        const std::string& area) {
    const std::uint32_t flash_bytes = flash_size();
    if (!on_flash(offset, size, flash_bytes)) {
        throw Failure(missing_area_message(area, offset, size, flash_bytes));
    }
}

// Checks the range, reads at the capped speed and then returns to the full one. write() and
// erase_all() set their speed themselves and do not depend on that last switch.
Bytes DeviceProgrammer::read(std::uint32_t offset, std::uint32_t size) {
    require_on_flash(offset, size, area_at(partitions_, offset));
    set_baudrate(true);
    Bytes data = loader().read_flash(offset, size, *reporter_, target_of(offset));
    set_baudrate(false);
    return data;
}

// Reads at whatever speed the link has and leaves the range check out, unlike read().
Bytes DeviceProgrammer::read_flash(std::uint32_t offset, std::uint32_t size) {
    return loader().read_flash(offset, size, *reporter_, target_of(offset));
}

bool DeviceProgrammer::check_partition(const std::string& name) const {
    return partitions_.contains(name);
}

std::string DeviceProgrammer::partition_name(std::uint32_t offset) const {
    return partitions_.name_at(offset);
}

// For offset 4096 with no partition there, the name is "4096" and the result "0x00001000".
std::string DeviceProgrammer::target_of(std::uint32_t offset) const {
    std::string name = partition_name(offset);
    // partition_name() answers the offset in decimal where no partition starts.
    return name == std::to_string(offset) ? fmt::format("0x{:08x}", offset) : name;
}

// Asks the module once and keeps the answer, also across reconnects. A failed detection stores
// nothing, so the next call asks again.
std::uint32_t DeviceProgrammer::flash_size() {
    if (!flash_size_) {
        flash_size_ = loader().detect_flash_size();
    }
    return *flash_size_;
}

void DeviceProgrammer::erase(std::uint32_t offset, std::uint32_t section_size, bool report_result) {
    console_.println(fmt::format("Erasing {} at address 0x{:08X}", hr_size(section_size), offset));
    if (report_result) {
        reporter_->note(
            {NoteKind::Result,
             fmt::format("Erased {} at address 0x{:08X}", hr_size(section_size), offset),
             {{"target", target_of(offset)},
              {"address", std::int64_t{offset}},
              {"bytes", std::int64_t{section_size}}}});
    }

    if (section_size == 0) {
        return;
    }
    // Every sector the asked range touches, in 64 bits so that no size wraps around; the whole
    // range is checked against the flash before the first chunk goes, so a refused erase
    // erases nothing.
    const esp::FlashRange range = esp::sectors_covering(offset, section_size);
    esp::check_within_flash("erase", range.start, range.size(), flash_size());
    // Each chunk has its own attempts, so a retry repeats one chunk and not the whole range. A
    // range of two and a half MAX_SECTION_SIZE takes three calls, the last half as long.
    // changed_flash_ is set before the call because an erase that fails may already have altered
    // the flash.
    for (std::uint64_t start = range.start; start < range.end; start += MAX_SECTION_SIZE) {
        const auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(MAX_SECTION_SIZE, range.end - start));
        changed_flash_ = true;
        with_attempts(TRANSFER_ATTEMPTS, [&] {
            loader().erase_region(static_cast<std::uint32_t>(start), length, *reporter_,
                                  target_of(static_cast<std::uint32_t>(start)));
        });
    }
}

void DeviceProgrammer::erase_all() {
    // The result is not used here; a module whose size cannot be detected stops the call before
    // anything is erased.
    flash_size();
    set_baudrate(false);
    reporter_->note({NoteKind::Result, "Erasing entire flash", {}});
    changed_flash_ = true;
    loader().erase_flash();
}

void DeviceProgrammer::require_write_fits(std::uint32_t offset, std::uint64_t size) {
    const std::uint32_t flash_bytes = flash_size();
    if (!on_flash(offset, size, flash_bytes)) {
        throw Failure(content_does_not_fit_message(offset, flash_bytes));
    }
}

// Widens the contents to whole sectors where needed, then sends them with retries and, with an
// automatic speed, at lower speeds.
void DeviceProgrammer::write(std::uint32_t offset, std::span<const std::uint8_t> contents,
                             const WriteOptions& options) {
    esp::Args args;
    const std::uint32_t flash_bytes = flash_size();
    args.flash_size = flash_bytes;
    args.flash_mode = "dio";
    args.flash_freq = "80m";
    args.compress = options.compress;

    // Flash is rewritten in whole sectors. The bytes a partly written sector keeps are read
    // here, through read() and so at the read speed, and the flasher gets whole sectors.
    // Contents that do not fit are left to the flasher, which refuses them before sending.
    Bytes whole_sectors;
    std::uint32_t write_offset = offset;
    std::span<const std::uint8_t> data = contents;
    // The range check also makes the casts to 32 bits below lossless.
    if (!contents.empty() && on_flash(offset, contents.size(), flash_bytes)) {
        const esp::SectorPlan plan =
            esp::plan_sector_write(offset, static_cast<std::uint32_t>(contents.size()));
        // With 4 KiB sectors, 100 bytes at 0x1010 occupy 0x1010 to 0x1073. The plan then spans
        // 0x1000 to 0x2000, and the bytes on both sides are read back first, because erasing the
        // sector would lose them.
        if (!plan.keep.empty()) {
            std::vector<Bytes> kept;
            for (const esp::ByteRange& range : plan.keep) {
                kept.push_back(read(range.offset, range.length));
            }
            console_.println(
                fmt::format("Flash will be written from 0x{:08x} to 0x{:08x}; the bytes around "
                            "0x{:08x}..0x{:08x} are kept",
                            plan.start, plan.end - 1, offset,
                            offset + static_cast<std::uint32_t>(contents.size()) - 1));
            whole_sectors = esp::assemble_sector_write(plan, offset, contents, kept);
            write_offset = plan.start;
            // `data` only views whole_sectors, which is therefore declared outside this block and
            // must stay unchanged until the last attempt is over.
            data = whole_sectors;
        }
    }

    set_baudrate(false);
    args.addr_filename = std::make_pair(write_offset, data);
    args.encrypt = false;
    // Named by the offset asked for, not the widened start, so messages refer to the area the
    // caller meant.
    args.target = target_of(offset);
    args.file_name = options.file_name;
    args.shared_deflate = shared_deflate_;

    changed_flash_ = true;
    // With -s auto a write whose every attempt fails above STEP_DOWN_ABOVE goes on one rung
    // down, from the start of these contents: what is already on the module is skipped by the
    // flasher's own comparison, everything else is written and verified again. The contents
    // (and so a configuration block read before the first attempt) stay as they are.
    for (;;) {
        // The replacement Failure thrown below no longer has the FlashSizeError type, so this flag
        // tells the outer handler not to try a lower speed.
        bool does_not_fit = false;
        try {
            with_attempts(
                TRANSFER_ATTEMPTS, [&] { loader().write_flash(args, *reporter_); },
                [&](const Failure& e) {
                    // Contents that do not fit will not fit on the next attempt either.
                    if (dynamic_cast<const esp::FlashSizeError*>(&e) != nullptr) {
                        does_not_fit = true;
                        throw Failure(content_does_not_fit_message(offset, flash_bytes));
                    }
                    debug_line(fmt::format("Exception in write: {}", e.what()));
                });
            return;
        } catch (const Failure& e) {
            if (does_not_fit || !auto_ || current_baudrate_ <= STEP_DOWN_ABOVE) {
                throw;
            }
            // If the module cannot be reached again, the failure of the reconnect leaves write()
            // from here. Otherwise the loop sends the same args through the new loader.
            step_down(e);
        }
    }
}

void DeviceProgrammer::erase_fs() {
    const auto started = std::chrono::steady_clock::now();
    const PartitionTable& table = partitions_;
    const bool eight_mb = flash_size() == 8388608;
    const std::string area = eight_mb ? "fs1" : "fs";
    // The whole area is checked up front, so a table that does not match the flash is refused
    // before the first of the eight pieces is erased.
    require_on_flash(table.start(area), table.size(area), "file-system area");
    std::uint32_t area_size;
    if (eight_mb) {
        debug_line("Erasing 8MB device flash fs");
        const std::uint32_t start = table.start("fs1");
        area_size = table.size("fs1");
        // An area of 1 MiB gives pieces of 131072 bytes, the second starting at start + 0x20000.
        // Each goes through erase() and so prints its own progress line.
        const std::uint32_t section = area_size / 8;
        for (std::uint32_t k = 0; k < 8; ++k) {
            erase(start + k * section, section);
        }
    } else {
        debug_line("Erasing 4MB device flash fs");
        area_size = table.size("fs");
        erase(table.start("fs"), area_size);
    }
    reporter_->note({NoteKind::Result,
                     fmt::format("Erased {} flash fs in {}", hr_size(area_size),
                                 format_timespan(seconds_since(started))),
                     {{"target", area}, {"bytes", std::int64_t{area_size}}}});
}

std::string DeviceProgrammer::get_chip_id() {
    return with_attempts(CHIP_ID_ATTEMPTS, [&] { return loader().get_chip_description(); });
}

// Asked once, without the repeated attempts get_chip_id() makes.
std::array<std::uint8_t, 6> DeviceProgrammer::read_mac() {
    return loader().read_mac();
}

}  // namespace updater

/*
 * Carries out the commands that act on the module directly: reading its identity, writing raw
 * bytes and erasing flash. A handler does its work through the programmer first and then restores
 * the console to print the result, so a call that throws leaves no success text behind. Write and
 * erase_all also wrap their change to the journaled sector: the journal entry is opened before the
 * flash is touched and closed with done() after the programmer returns. The entry functions at the
 * end tie the handlers to command names and state how each command runs.
 */
#include "engine/commands/device_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/signals.h"
#include "config/block_change.h"

namespace updater {

void chip_id_command(const NoOptions&, const GlobalOptions&, DeviceProgrammer& programmer,
                     Console& console) {
    std::string description = programmer.get_chip_id();
    // The reporter gets the value as a named field, separate from the printed line, so the result
    // does not have to be parsed out of console text.
    programmer.reporter().note({NoteKind::Result, {}, {{"chip_id", description}}});
    console.restore();
    console.println(description);
}

void wmac_command(const NoOptions&, const GlobalOptions&, DeviceProgrammer& programmer,
                  Console& console) {
    const auto mac = programmer.read_mac();
    // The note holds the bare address; the "WMAC=" prefix belongs to the printed line alone.
    programmer.reporter().note({NoteKind::Result, {}, {{"wmac", mac_to_string(mac)}}});
    console.restore();
    console.println("WMAC=" + mac_to_string(mac));
}

void write_command(const WriteArgs& options, const GlobalOptions&, DeviceProgrammer& programmer,
                   Console& console) {
    // Tests whether the option was given and not its value, so address 0 is accepted.
    if (!options.address) {
        throw Failure("The write command needs the address to write to (-a/--address)");
    }
    if (!options.contents) {
        throw Failure("The write command needs the contents to write (--contents, base64)");
    }
    Bytes contents;
    try {
        contents = base64_decode(*options.contents);
    } catch (const InputError& e) {
        // Rethrown as the same error type with the option's name in front, so the user sees which
        // argument failed to decode.
        throw InputError(fmt::format("--contents: {}", e.what()));
    }
    // Decoding can succeed and still give no bytes. Stopping here keeps a zero length away from
    // the sector tests and the write below.
    if (contents.empty()) {
        throw InputError("--contents: no data to write (the base64 text is empty)");
    }
    const std::uint32_t address = *options.address;
    // Stays empty when the write does not touch the journaled sector; the test after the write
    // relies on that.
    std::optional<BlockChange> change;
    if (touches_journaled_sector(address, contents.size())) {
        // A write the flash refuses never begins: it leaves no entry behind.
        programmer.require_write_fits(address, contents.size());
        // The callback receives the sector as it is before the write and works out how it will
        // look afterwards, so a write that touches part of the sector still records a whole image.
        // It uses `contents` by reference, which is why the decoded bytes live in this function's
        // scope.
        change = journal_block_change(programmer, [&](std::span<const std::uint8_t> before) {
            return ChangeIntent{"write", sector_after_write(before, address, contents),
                                covers_journaled_sector(address, contents.size())};
        });
    }
    programmer.write(address, contents);
    // Reached only when the write returned normally. If it throws, done() is not called and the
    // change is not marked as finished.
    if (change) {
        change->done();
    }
    if (!console.quiet()) {
        console.restore();
        console.println("Board programmed successfully");
    }
}

void erase_all_command(const NoOptions&, const GlobalOptions&, DeviceProgrammer& programmer,
                       Console& console) {
    // The user asks for a blank block: no warning when it is blank already, and once the
    // erase is done, where the copy from before it is kept.
    std::optional<BlockChange> change = journal_block_change(
        programmer,
        [](std::span<const std::uint8_t>) {
            // Erased flash reads as 0xFF in every byte, so this is the sector's expected content
            // after the erase. It does not depend on the old bytes, hence the unnamed parameter.
            return ChangeIntent{"erase_all", Bytes(JOURNALED_SECTOR_SIZE, 0xFF), true};
        },
        false);
    // The clock starts after the journal step, so the reported time covers the erase and not the
    // copying before it. A steady clock keeps the figure right if the system time is changed
    // meanwhile.
    const auto started = std::chrono::steady_clock::now();
    // Once asked, the chip erases itself whole, whatever happens to this program.
    set_interrupt_follow_up(
        "The module finishes the chip erase by itself: leave it powered for up to a minute, "
        "and the whole flash is erased.");
    programmer.erase_all();
    // As in write_command, the entry is closed only after an erase that did not throw.
    if (change) {
        change->done();
    }
    if (!console.quiet()) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        console.restore();
        console.println(fmt::format("Board erased successfully in {} ", format_timespan(seconds)));
    }
}

// Opens no journal entry, unlike erase_all_command: the handler leaves the work to the programmer
// and reports afterwards.
void erase_fs_command(const NoOptions&, const GlobalOptions&, DeviceProgrammer& programmer,
                      Console& console) {
    programmer.erase_fs();
    if (!console.quiet()) {
        console.restore();
        console.println("Flash file system erasure successful          ");
    }
}

// Needs no module, so the entry fills run_without_device in place of run, and the handler gets no
// programmer.
CommandEntry list_entry() {
    return make_command<NoOptions>({
        .name = "list",
        .help = "Get list of available COM ports",
        .needs_device = false,
        .run_without_device = list_usbid,
    });
}

CommandEntry chip_id_entry() {
    return make_command<NoOptions>({.name = "chip_id",
                                    .help = "Show ESP32 chip_id",
                                    .run = chip_id_command,
                                    .several_ports = on_every_module<NoOptions>});
}

CommandEntry wmac_entry() {
    return make_command<NoOptions>({.name = "wmac",
                                    .help = "Show WiFi MAC",
                                    .run = wmac_command,
                                    .several_ports = on_every_module<NoOptions>});
}

// Has no handler of its own: what it does follows from the facts set here, with --noexit and FTDI
// mode each covered by its own field.
CommandEntry exit_entry() {
    return make_command<NoOptions>({
        .name = "exit",
        .help = "Exit firmware update mode",
        .nothing_to_do_in_ftdi_mode = true,
        .leaves_programming_mode_under_noexit = true,
        .several_ports = on_every_module<NoOptions>,
    });
}

// Both options may be missing after parsing, because this entry has no check; write_command itself
// rejects an absent address or contents when it starts.
CommandEntry write_entry() {
    return make_command<WriteArgs>({
        .name = "write",
        .help = "Write to flash memory",
        .bind =
            [](OptionBinder& b, WriteArgs& o) {
                b.integer("-a,--address", o.address, "address to write to");
                b.text("--contents", o.contents, "contents of the memory to write (base64)");
            },
        .run = write_command,
    });
}

CommandEntry erase_fs_entry() {
    return make_command<NoOptions>({
        .name = "erase_fs",
        .help = "Erase flash file system area",
        // The erase's progress shows also under -q.
        .progress = [](const NoOptions&) -> ProgressLook {
            return {.style = ProgressStyle::EraseFs, .even_under_quiet = true};
        },
        .run = erase_fs_command,
        .several_ports = on_every_module<NoOptions>,
    });
}

// Sets no progress look, so the notice is what prepares the user for the wait.
CommandEntry erase_all_entry() {
    return make_command<NoOptions>({
        .name = "erase_all",
        .help = "Erase entire flash!",
        .notice = "Erasing the board can take up to 40 seconds.",
        .run = erase_all_command,
        .several_ports = on_every_module<NoOptions>,
    });
}

}  // namespace updater

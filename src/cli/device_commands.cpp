/*
 * Carries out the device commands straight from a parsed CommandLine: show the chip ID or MAC,
 * write flash, erase it. Before a write that touches the journaled sector, and before every chip
 * erase, the block is read and saved, since afterwards its old contents can no longer be read.
 * Results are printed after console.restore().
 */
#include "cli/device_commands.h"

#include <chrono>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"
#include "config/block_journal.h"

namespace updater {

// Prints without asking quiet(), as the ID is the result itself; the reporter gets it first.
void chip_id_command(const CommandLine&, DeviceProgrammer& programmer, Console& console) {
    std::string description = programmer.get_chip_id();
    programmer.reporter().note({NoteKind::Result, {}, {{"chip_id", description}}});
    console.restore();
    console.println(description);
}

// The MAC is read once and formatted alike for the reporter and the console.
void wmac_command(const CommandLine&, DeviceProgrammer& programmer, Console& console) {
    const auto mac = programmer.read_mac();
    programmer.reporter().note({NoteKind::Result, {}, {{"wmac", mac_to_string(mac)}}});
    console.restore();
    console.println("WMAC=" + mac_to_string(mac));
}

// Both options are tested before they are dereferenced and before the programmer is used, so a
// missing one changes nothing on the module.
void write_command(const CommandLine& command_line, DeviceProgrammer& programmer,
                   Console& console) {
    if (!command_line.address) {
        throw Failure("The write command needs the address to write to (-a/--address)");
    }
    if (!command_line.contents) {
        throw Failure("The write command needs the contents to write (--contents, base64)");
    }
    // Decoded before the sector test, which needs the number of bytes and not the length of the
    // base64 text. A decoding error leaves from here, ahead of any device access.
    const Bytes contents = base64_decode(*command_line.contents);
    // The save must come before the write. Writes elsewhere skip it and so avoid the extra read.
    if (touches_journaled_sector(*command_line.address, contents.size())) {
        read_and_save_block(programmer);
    }
    programmer.write(*command_line.address, contents);
    if (!console.quiet()) {
        console.restore();
        console.println("Board programmed successfully");
    }
}

void erase_all_command(const CommandLine& /*command_line*/, DeviceProgrammer& programmer,
                       Console& console) {
    // No range test is needed, because erasing the chip includes the saved block. If this throws,
    // the erase does not start.
    read_and_save_block(programmer);
    // Started after the save, so the time shown is that of the erase alone.
    const auto started = std::chrono::steady_clock::now();
    programmer.erase_all();
    if (!console.quiet()) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        console.restore();
        console.println(fmt::format("Board erased successfully in {} ", format_timespan(seconds)));
    }
}

// Nothing is saved first; the closing line is printed only when not quiet.
void erase_fs_command(const CommandLine& /*command_line*/, DeviceProgrammer& programmer,
                      Console& console) {
    programmer.erase_fs();
    if (!console.quiet()) {
        console.restore();
        console.println("Flash file system erasure successful          ");
    }
}

}  // namespace updater

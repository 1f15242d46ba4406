/*
 * Builds the text of the manual page by appending fixed and generated sections to one string in
 * page order. The global options and the commands are generated from the parser's description, and
 * their texts pass through roff() so that they print as written; option_item makes the paragraph
 * of one option for both sections. The long introduction and the closing sections are constants
 * that are already roff. Each piece ends with a newline, because a roff request counts only at the
 * start of a line.
 */
#include "cli/man_page.h"

#include <fmt/format.h>

namespace updater {
namespace {

// Text as roff prints it: backslashes and minus signs escaped, no line starting a request.
std::string roff(std::string_view text) {
    std::string out;
    // The start of the text counts as a line start because some callers put it there, a help text
    // for example. Where the text lands in the middle of a line, the extra \& prints nothing.
    bool line_start = true;
    for (char c : text) {
        // A line that begins with a period or an apostrophe would be taken as a request and not
        // printed. The zero-width \& in front makes it text: a line ".bin" becomes "\&.bin".
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        // The backslash is roff's own escape character: "C:\tmp" has to become "C:\etmp", or the
        // "\t" in it would be read as an escape.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            // A bare hyphen may be typeset as a typographic one, and an option copied from the
            // page would then not work in a shell.
            out += "\\-";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// ".TP" paragraph of one option: its names in bold, the value in italics, then the help.
std::string option_item(const OptionDescription& option) {
    std::string names;
    for (const std::string& name : option.names) {
        // The names -f and --file give "\fB\-f\fR, \fB\-\-file\fR": the comma stays outside the
        // bold, and none is put before the first name.
        names += (names.empty() ? "" : ", ") + fmt::format("\\fB{}\\fR", roff(name));
    }
    if (!option.value.empty()) {
        names += fmt::format(" \\fI{}\\fR", roff(option.value));
    }
    // .TP takes the single line after it as the tag, so the names and the value have to stay on
    // one line; the help below becomes the indented body.
    return fmt::format(".TP\n{}\n{}\n", names, roff(option.help));
}

// Appended as it is, neither through roff(), which would escape its requests, nor through
// fmt::format, which would take {MAC} for a field. New text therefore needs its minus signs and
// backslashes escaped by hand, and no wrapped line may begin with a period or an apostrophe. A
// closing parenthesis followed by a double quote would end the raw string. The command names here
// are plain text and do not follow the parser's description.
constexpr std::string_view kDescription = R"(.SH DESCRIPTION
.B updater
updates and configures ESP32\-based modules over a serial port: it flashes firmware packages and
single images, backs up and restores flash contents, reads the chip description and the MAC
addresses, shows and changes the settings kept in the module's 4096\-byte configuration block,
erases the file\-system area or the whole flash, and takes the module out of programming mode.
.PP
A module on a plain USB\-serial adapter runs in FTDI mode: the adapter's DTR and RTS lines reset
it into its ROM loader. A module on an expansion board with a PIC bridge runs in PIC mode: the
bridge puts it into programming mode. Without \fB\-\-ftdi\fR or \fB\-\-pic\fR the mode comes
from the port's USB identity, so the port must be one that \fBupdater list\fR shows;
pseudo\-terminals and network ports (\fBrfc2217://\fIhost\fB:\fIport\fR,
\fBsocket://\fIhost\fB:\fIport\fR) need \fB\-\-ftdi\fR or \fB\-\-pic\fR.
.PP
Global options come before the command; after the command only that command's own options
count. So \fB\-p\fR before the command is the serial port, and after \fBflash\fR or \fBcopy\fR it
is the partition; \fB\-r\fR before the command is the reset flag, and after \fBcopy\fR,
\fBcb\fR, \fBnvs\fR and \fBota\fR it means restore.
Every command takes \fB\-h\fR for its own help.
.SS "Several modules at once"
\fB\-p\fR given more than once, or with a comma\-separated list, or \fB\-\-all\-ports\fR with
\fB\-\-match\fR \fIVID:PID\fR, runs the command on every module at the same time, each over its
own connection, at most \fB\-\-jobs\fR at once. Off a terminal every line is prefixed with its
port; on a terminal each port has one row that shows its progress. A summary counts the modules
that succeeded and failed and gives the command line that reruns the failed ones. The commands
\fBflash\fR, \fBwmac\fR, \fBsmac\fR, \fBchip_id\fR, \fBexit\fR, \fBerase_fs\fR,
\fBerase_all\fR, \fBwifi\fR, \fBlpwan\fR, \fBquoxel\fR, \fBvorlix\fR, \fBsigfox\fR (to show) and
the backups \fBcopy\fR, \fBcb\fR, \fBnvs\fR and \fBota\fR run this way; a file named with
\fB\-f\fR must then contain \fB{MAC}\fR, which becomes each module's Wi\-Fi MAC, or
\fB{PORT}\fR, which becomes its port (both work with one port too). One port works exactly as it always did.
)";

// The same rules of hand-written roff hold here. The speeds are literals and have to be kept in
// step with the limits and the default that validate_command_line applies. In the examples .nf and
// .fi keep the line breaks, and \- gives a minus sign that can be pasted into a shell.
constexpr std::string_view kTail = R"(.SH ENVIRONMENT
.TP
.B ESPPORT
The serial port when \fB\-p\fR is not given, taken as it is.
.TP
.B ESPBAUD
The link speed when \fB\-s\fR is not given. A value that is not a decimal number is ignored and
921600 is used; a number outside 300 to 5000000 is ignored too, with a note on standard error.
.TP
.B XDG_STATE_HOME
The folder under which the block journal is kept (see FILES), when set to an absolute path;
otherwise \fI~/.local/state\fR.
.PP
\fBlist\fR looks at neither \fBESPPORT\fR nor \fBESPBAUD\fR. There is no configuration file.
.SH "EXIT STATUS"
.TP
.B 0
The command is done; also \fBlist\fR, \fB\-h\fR, \fB\-\-version\fR, and \fBexit\fR under
\fB\-\-ftdi\fR.
.TP
.B 1
A failure ("Exception: ..." on standard error); the module was taken out of programming mode.
.TP
.B 2
A failure while no connection existed yet or when leaving programming mode failed too; an input
error (a bad option value or combination, an unknown port, bad base64, ...); or a command line
the parser rejected.
.TP
.B 130
Interrupted by Ctrl\-C, SIGTERM or SIGHUP ("Interrupted" on standard error); the module is left
as it is. A short write that was under way when the signal came is finished first, and a line
then says that the change was completed.
.PP
On several modules: 0 when every module succeeded, otherwise the most serious of their statuses
in the order 130, 2, 1.
.SH FILES
.TP
\fIWMAC\fB.cb\fR, \fIWMAC\fB.nvs\fR, \fIWMAC\fB.ota\fR
Default backup files of \fBcb\fR, \fBnvs\fR and \fBota\fR in the current folder: one base64
line each, written whole or not at all, readable by their owner only. \fIWMAC\fR is the module's
Wi\-Fi MAC as 12 hexadecimal digits.
.TP
\fIWMAC\fB\-\fINAME\fB.bin\fR
Default backup file of \fBcopy \-p \fINAME\fR: the partition's raw bytes.
.TP
\fI$XDG_STATE_HOME\fB/updater/blocks/\fIWMAC\fB/\fR
The block journal: copies of the configuration block saved before each change, with an entry of
what the change meant to leave, used to name a damaged block and the copy that restores it;
deleting the folder is safe. See \fI/usr/share/doc/updater/docs/block\-journal.md\fR.
.TP
.I /usr/share/bash\-completion/completions/updater
Completion of commands, options, ports, partition names and regions; needs the
\fBbash\-completion\fR package.
.SH EXAMPLES
Flash a firmware package on the module at /dev/ttyUSB0:
.PP
.RS
.nf
updater \-p /dev/ttyUSB0 flash \-t firmware.tar.gz
.fi
.RE
.PP
Write one image to a partition, save the configuration block, and set the LoRa region:
.PP
.RS
.nf
export ESPPORT=/dev/ttyUSB0
updater flash \-f app.bin \-p ota_0
updater cb \-b \-f module.cb
updater lpwan \-\-region EU868
.fi
.RE
.PP
Set the Wi\-Fi network with the password read from a file, out of sight of \fBps\fR:
.PP
.RS
.nf
updater wifi \-\-ssid home \-\-pwd\-file ~/.config/wifi\-pass
.fi
.RE
.PP
Read the Wi\-Fi MAC as a JSON event, for a script:
.PP
.RS
.nf
updater \-\-json wmac | jq \-r 'select(.event == "result") | .wmac'
.fi
.RE
.PP
Try the tool on the virtual module, without hardware:
.PP
.RS
.nf
esp32sim \-\-flash /tmp/module.bin \-\-rfc2217 127.0.0.1:4000 &
updater \-\-ftdi \-p rfc2217://127.0.0.1:4000 chip_id
.fi
.RE
.PP
Back up the configuration block of every FTDI adapter's module at once, with a production log:
.PP
.RS
.nf
updater \-\-all\-ports \-\-match 0403:6001 \-\-record line.jsonl cb \-b \-f '{MAC}.cb'
.fi
.RE
.SH "SEE ALSO"
.BR esp32sim (1)
.PP
\fI/usr/share/doc/updater/README.md\fR and, in \fIdocs/\fR beside it, firmware packages
(package\-format.md), the configuration block (config\-block.md), backup files
(backup\-formats.md), the \fB\-\-json\fR events (json\-output.md).
)";

}  // namespace

std::string man_page(const CommandLineDescription& command_line, std::string_view version) {
    std::string page;
    // The empty third argument is the page's date, so the output depends on nothing but the
    // description and the version.
    page += fmt::format(".TH UPDATER 1 \"\" \"updater {}\" \"User Commands\"\n", roff(version));
    // The form "name \- summary" on one line is what whatis and apropos index.
    page += ".SH NAME\nupdater \\- update and configure ESP32\\-based modules over a serial port\n";
    page +=
        ".SH SYNOPSIS\n.B updater\n[\\fIglobal options\\fR] \\fIcommand\\fR "
        "[\\fIcommand options\\fR]\n";
    page += kDescription;
    page += ".SH \"GLOBAL OPTIONS\"\n";
    for (const OptionDescription& option : command_line.global_options) {
        page += option_item(option);
    }
    page += ".SH COMMANDS\n";
    for (const CommandDescription& command : command_line.commands) {
        std::string synopsis = fmt::format("\\fB{}\\fR", roff(command.name));
        for (const OptionDescription& option : command.options) {
            // Only the first name goes into the synopsis, so every option needs at least one. An
            // option -f with the value FILE gives " [\fB\-f\fR \fIFILE\fR]", a flag only the bold
            // name; the other names follow in its paragraph below.
            synopsis +=
                fmt::format(" [\\fB{}\\fR{}]", roff(option.names.front()),
                            option.value.empty() ? std::string()
                                                 : fmt::format(" \\fI{}\\fR", roff(option.value)));
        }
        page += fmt::format(".SS {}\n", roff(command.name));
        // Without options the synopsis would only repeat the heading, so it is left out. The .PP
        // after it keeps the help from being filled into the same paragraph.
        if (!command.options.empty()) {
            page += fmt::format("{}\n.PP\n", synopsis);
        }
        page += roff(command.help) + "\n";
        for (const OptionDescription& option : command.options) {
            page += option_item(option);
        }
    }
    // Opens with its own .SH, which also ends the option list of the last command.
    page += kTail;
    return page;
}

}  // namespace updater

// The steps of a run on one module: connecting, running the command on the module, the messages
// and statuses of its failures, and the record of the run.
#include "engine/run_steps.h"

#include <any>
#include <exception>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/files.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/signals.h"
#include "engine/auto_speed.h"
#include "engine/command_registry.h"
#include "engine/many_ports.h"
#include "package/flash_command.h"
#include "package/shared_package_work.h"
#include "serial/port_diagnosis.h"

namespace updater::run_steps {
namespace {

// Creates the programmer, which connects. Our lock keeps out programs that lock too, but one that
// holds the port open without a lock reads the module's replies away from us, and what we see
// is a reply that never comes: say so when that happens on a local device.
std::unique_ptr<DeviceProgrammer> connect_module(const CommandLine& cl, EngineContext& context,
                                                 bool ulvaro) {
    try {
        ProgrammerOptions options;
        options.port = *cl.port;
        options.speed = *cl.speed;
        options.mode = ulvaro ? LinkMode::Bridge : LinkMode::Ftdi;
        options.continuation = cl.continuation;
        options.debug = cl.debug;
        options.reset = cl.reset;
        options.console = &context.console;
        if (cl.speed_auto) {
            prepare_auto_speed(*cl.port, context.ports, ulvaro, options);
        }
        return context.make_programmer(options);
    } catch (const Interrupted&) {
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const bool local_device = cl.port->find("://") == std::string::npos;
        // Where this computer shows the other program, it is named on a line of its own.
        const std::string holders = local_device && error_class_of(e) == ErrorClass::Connection
                                        ? serial::other_holders_of(*cl.port)
                                        : std::string();
        if (local_device && message.starts_with("Timed out waiting")) {
            if (!holders.empty()) {
                throw WithFollowUp<Classified<Failure>>(holders, ErrorClass::Connection, message);
            }
            throw Classified<Failure>(
                ErrorClass::Connection,
                message +
                    ". Hint: another program may have the port open (a serial monitor, "
                    "ModemManager, another flasher); close it and try again.");
        }
        if (!holders.empty()) {
            throw WithFollowUp<Classified<Failure>>(holders, error_class_of(e), message);
        }
        throw;
    }
}

// Under --json the run tells what it is connected to before the command's own events; this
// costs a few register reads the command may not need, so only there (and where the MAC or the
// whole identity is asked for).
ModuleIdentity identify(DeviceProgrammer& programmer) {
    ModuleIdentity identity;
    identity.chip = programmer.get_chip_id();
    identity.mac = mac_to_string(programmer.read_mac());
    identity.flash_size = programmer.flash_size();
    identity.speed = programmer.baudrate();
    return identity;
}

void note_connected(DeviceProgrammer& programmer, const ModuleIdentity& identity,
                    bool attached_to_running_stub) {
    programmer.reporter().note({NoteKind::Connected,
                                {},
                                {{"chip", *identity.chip},
                                 {"mac", *identity.mac},
                                 {"flash_size", *identity.flash_size},
                                 {"stub", attached_to_running_stub},
                                 {"speed", std::int64_t{*identity.speed}}}});
}

}  // namespace

// The steps of a run from the mode choice on; `programmer` is set as soon as it exists so that
// the failure handling can take the module out of programming mode. `reporter` outlives it;
// under --json the run reports through `json` instead.
int run_command(CommandLine& cl, EngineContext& context, std::unique_ptr<Reporter>& reporter,
                std::unique_ptr<DeviceProgrammer>& programmer, JsonEventStream* json,
                ModuleHooks* hooks) {
    Console& console = context.console;
    const CommandEntry& command = *cl.command;
    console.set_quiet(cl.quiet);

    if (json != nullptr) {
        // Told even when choosing the mode fails.
        json->remember({command.name, cl.port, std::nullopt, cl.speed});
    }
    if (command.facts.front_end) {
        if (!context.front_end) {
            throw Failure(command.name + " is not part of this build");
        }
        context.front_end(cl, console);
        return kDone;
    }
    if (!command.facts.needs_device) {
        command.run_without_device(context.ports, console,
                                   json != nullptr ? *json : null_reporter());
        return kDone;
    }

    // An empty port names nothing; where it came from is what the user must fix.
    const bool empty_port = cl.port->empty();
    const std::string empty_port_line =
        std::string(cl.port_from_environment ? "ESPPORT is set but empty"
                                             : "The port given with -p is empty") +
        ": give the port with -p PORT before the command or in ESPPORT; `updater list` shows "
        "the ports of this computer.";
    bool ulvaro = false;
    if (cl.pic) {
        ulvaro = true;
    } else if (!cl.ftdi) {
        if (empty_port) {
            throw WithFollowUp<Classified<InputError>>(
                empty_port_line, ErrorClass::Port,
                "Invalid serial port ! Use list command to show valid ports.");
        }
        ulvaro = check_usbid(*cl.port, context.ports);
    }
    if (cl.speed_auto) {
        // What -s auto starts from: the top of the ladder for this port (and mode).
        cl.speed = auto_speed_top(*cl.port, context.ports, ulvaro);
    }
    if (json != nullptr) {
        json->start({.command = command.name,
                     .port = cl.port,
                     .mode = ulvaro ? "pic" : "ftdi",
                     .speed = cl.speed});
    }
    if (cl.ftdi && command.facts.nothing_to_do_in_ftdi_mode) {
        return kDone;
    }
    if (empty_port) {
        throw Classified<InputError>(ErrorClass::Port, empty_port_line);
    }
    // A backup written to standard output is redirected into a file: it must be the only text
    // there. Under --json the events own standard output and carry the backup themselves.
    if (json == nullptr && command.data_to_standard_output &&
        command.data_to_standard_output(cl.options)) {
        console.keep_output_for_data();
    }
    if (!console.quiet()) {
        console.println(ulvaro ? "Running in PIC mode" : "Running in FTDI mode");
        if (!command.facts.notice.empty()) {
            console.println(command.facts.notice);
        }
    }
    if (ulvaro) {
        // The bridge resets the module on every run; there is no stub left to continue with.
        cl.continuation = false;
    }
    if (!cl.debug && !cl.verbose) {
        console.swallow();
    }

    // Under --json the event stream reports the run; otherwise the console does (or, for one of
    // several modules, its row).
    Reporter* active = json;
    if (active == nullptr && hooks != nullptr) {
        active = hooks->reporter;
    }
    if (active == nullptr) {
        reporter = context.presentation.reporter ? context.presentation.reporter(cl, console)
                                                 : std::make_unique<NullReporter>();
        active = reporter.get();
    }
    programmer = connect_module(cl, context, ulvaro);
    programmer->set_reporter(*active);
    programmer->set_command_name(command.name);
    share_work(*programmer, context.shared_work);

    // The -f file name may name the module ({MAC}) and the port ({PORT}).
    std::optional<std::string>* file_name =
        command.file_name ? command.file_name(cl.options) : nullptr;
    const bool mac_in_file_name = file_name != nullptr && *file_name &&
                                  (*file_name)->find(MAC_PLACEHOLDER) != std::string::npos;
    ModuleIdentity identity;
    if (json != nullptr || (hooks != nullptr && hooks->identify)) {
        identity = identify(*programmer);
    } else if (mac_in_file_name || (hooks != nullptr && hooks->on_mac)) {
        identity.mac = mac_to_string(programmer->read_mac());
    }
    identity.speed = programmer->baudrate();
    if (hooks != nullptr) {
        hooks->identity = identity;
        if (hooks->on_identity) {
            hooks->on_identity(identity);
        }
        if (hooks->on_mac) {
            hooks->on_mac(*identity.mac);
        }
    }
    if (json != nullptr) {
        note_connected(*programmer, identity, cl.continuation);
    }
    if (file_name != nullptr && *file_name) {
        **file_name = expand_file_name(**file_name, *cl.port, identity.mac);
    }
    if (cl.noexit && !cl.continuation) {
        programmer->set_baudrate(false);
    }

    if (command.run) {
        command.run(cl, *programmer, console);
    }
    // A short write (a block rewrite, a restore of nvs or ota) goes out whole once begun rather
    // than being cut, so an interrupt that came meanwhile finds the command done: the run still
    // ends as interrupted, and says that the change is complete.
    if (interrupt_requested()) {
        set_interrupt_follow_up(programmer->changed_flash()
                                    ? "The change to the module was completed before the run "
                                      "stopped."
                                    : "The command was completed before the run stopped; it "
                                      "changed nothing on the module.");
        throw Interrupted();
    }

    if (!cl.noexit || command.facts.leaves_programming_mode_under_noexit) {
        programmer->exit_vorlix_programming_mode();
    }
    return kDone;
}

// The follow-up line, when there is one, is printed after the message and becomes the hint.
void tell_follow_up(Console& console, std::optional<ErrorReport>& report,
                    const std::string& follow_up) {
    if (!follow_up.empty()) {
        console.eprint(printable(follow_up));
        report->hint = follow_up;
    }
}

int interrupted(Console& console, std::optional<ErrorReport>& report, const std::string& message) {
    console.eprint(message);
    report = error_report(ErrorClass::Interrupted, message);
    // What the command in progress leaves behind, once it has begun to change the module.
    tell_follow_up(console, report, std::string(interrupt_follow_up()));
    return kInterrupted;
}

// Prints the failure and tries to leave programming mode; the status says whether that worked.
int failed(Console& console, std::optional<ErrorReport>& report, ErrorClass error_class,
           const std::string& message, DeviceProgrammer* programmer, const std::string& follow_up) {
    // Messages can carry text from a package or the module; none of it may drive the terminal.
    const std::string line = "Exception: " + printable_lines(message);
    console.eprint(line);
    report = error_report(error_class, line);
    tell_follow_up(console, report, follow_up);
    if (programmer == nullptr) {
        return kFailureStillInProgrammingMode;
    }
    try {
        programmer->exit_vorlix_programming_mode();
        return kFailureLeftProgrammingMode;
    } catch (...) {
        return kFailureStillInProgrammingMode;
    }
}

// The package a flash writes, as given on its command line; nothing for any other command.
std::optional<std::string> package_of(const CommandLine& cl) {
    if (const auto* flash = std::any_cast<FlashOptions>(&cl.options)) {
        return flash->tar;
    }
    return std::nullopt;
}

std::optional<std::string> usb_location(const std::string& port, PortEnumerator& ports) {
    try {
        if (const auto record = listed_port(port, ports)) {
            return usb_location_of(record->hwid);
        }
    } catch (const std::exception&) {
        // A location is a help, not a need: an enumeration that fails leaves it unknown.
    }
    return std::nullopt;
}

// The SHA-256 of a package file as 64 lower-case hexadecimal digits; nothing when it cannot be
// read.
std::optional<std::string> package_digest(const std::string& path) {
    try {
        const std::vector<std::uint8_t> bytes = files::read_input(path, std::size_t{1} << 31);
        std::string hex;
        for (std::uint8_t b : sha256(bytes)) {
            hex += fmt::format("{:02x}", b);
        }
        return hex;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

RecordEntry record_entry(const RecordFacts& facts, int status,
                         const std::optional<ErrorReport>& report,
                         const std::optional<std::string>& package_sha256) {
    RecordEntry entry;
    entry.started = facts.started;
    entry.port = facts.port;
    entry.usb_location = facts.location;
    entry.mac = facts.identity.mac;
    entry.chip = facts.identity.chip;
    entry.flash_size = facts.identity.flash_size;
    entry.speed = facts.identity.speed;
    entry.command = facts.command;
    entry.package = facts.package;
    entry.package_sha256 = facts.package ? package_sha256 : std::nullopt;
    const bool input_error = report && report->error_class == ErrorClass::Input;
    entry.outcome = record_outcome(status, input_error);
    if (status != 0 && report) {
        entry.error_class = std::string(error_class_name(report->error_class));
    }
    entry.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - facts.started_steady)
            .count();
    return entry;
}

// Appends the record line; a record that cannot be written fails a run that otherwise
// succeeded, since the line's log would miss it.
int append_record(RunRecord& record, const RecordEntry& entry, Console& console, int status) {
    try {
        record.append(entry);
        return status;
    } catch (const std::exception& e) {
        console.eprint(
            printable_lines(std::string("Exception: Cannot record the run: ") + e.what()));
        return status == kDone ? kFailureLeftProgrammingMode : status;
    }
}

}  // namespace updater::run_steps

#include "cli/runner.h"

#include <exception>
#include <optional>
#include <variant>

#include "cli/command_registry.h"
#include "cli/json_events.h"
#include "cli/progress.h"
#include "cli/signals.h"
#include "common/error_class.h"
#include "common/errors.h"
#include "common/follow_up.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "package/shared_package_work.h"

namespace updater {
namespace {

constexpr int kDone = 0;
constexpr int kFailureLeftProgrammingMode = 1;
constexpr int kFailureStillInProgrammingMode = 2;
// An input error is no success: it ends with 2 like a rejected command line.
constexpr int kInputError = 2;
constexpr int kInterrupted = 130;

// Creates the programmer, which connects. Our lock keeps out programs that lock too, but one that
// holds the port open without a lock reads the module's replies away from us, and what we see
// is a reply that never comes: say so when that happens on a local device.
std::unique_ptr<DeviceProgrammer> connect_module(const CommandLine& cl, RunnerContext& context,
                                                 bool ulvaro) {
    try {
        ProgrammerOptions options;
        options.port = *cl.port;
        options.speed = *cl.speed;
        options.mode = ulvaro ? LinkMode::Bridge : LinkMode::Ftdi;
        options.continuation = cl.continuation;
        options.debug = cl.debug;
        options.reset = cl.reset;
        return context.make_programmer(options);
    } catch (const Interrupted&) {
        throw;
    } catch (const InputError&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        const bool local_device = cl.port->find("://") == std::string::npos;
        if (local_device && message.starts_with("Timed out waiting")) {
            throw Classified<Failure>(
                ErrorClass::Connection,
                message +
                    ". Hint: another program may have the port open (a serial monitor, "
                    "ModemManager, another flasher); close it and try again.");
        }
        throw;
    }
}

// Under --json the run tells what it is connected to before the command's own events; this
// costs a few register reads the command may not need, so only there.
void note_connected(DeviceProgrammer& programmer, bool attached_to_running_stub) {
    const std::string chip = programmer.get_chip_id();
    const std::string mac = mac_to_string(programmer.read_mac());
    const std::int64_t flash_size = programmer.flash_size();
    programmer.reporter().note({NoteKind::Connected,
                                {},
                                {{"chip", chip},
                                 {"mac", mac},
                                 {"flash_size", flash_size},
                                 {"stub", attached_to_running_stub}}});
}

// The steps of a run from the mode choice on; `programmer` is set as soon as it exists so that
// the failure handling can take the module out of programming mode. `reporter` outlives it;
// under --json the run reports through `json` instead.
int run_command(CommandLine& cl, RunnerContext& context, std::unique_ptr<Reporter>& reporter,
                std::unique_ptr<DeviceProgrammer>& programmer, JsonEventStream* json) {
    Console& console = context.console;
    const CommandEntry& command = *cl.command;
    console.set_quiet(cl.quiet);

    if (json != nullptr) {
        // Told even when choosing the mode fails.
        json->remember({command.name, cl.port, std::nullopt, cl.speed});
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

    // Under --json the event stream reports the run; otherwise the console does.
    Reporter* active = json;
    if (active == nullptr) {
        reporter = make_console_reporter(cl, console);
        active = reporter.get();
    }
    programmer = connect_module(cl, context, ulvaro);
    programmer->set_reporter(*active);
    share_work(*programmer, context.shared_work);
    if (json != nullptr) {
        note_connected(*programmer, cl.continuation);
    }
    if (cl.noexit && !cl.continuation) {
        programmer->set_baudrate(false);
    }

    if (command.run) {
        command.run(cl, *programmer, console);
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

int interrupted(Console& console, std::optional<ErrorReport>& report,
                const std::string& message = "Interrupted") {
    console.eprint(message);
    report = error_report(ErrorClass::Interrupted, message);
    // What the command in progress leaves behind, once it has begun to change the module.
    tell_follow_up(console, report, std::string(interrupt_follow_up()));
    return kInterrupted;
}

// Prints the failure and tries to leave programming mode; the status says whether that worked.
int failed(Console& console, std::optional<ErrorReport>& report, ErrorClass error_class,
           const std::string& message, DeviceProgrammer* programmer,
           const std::string& follow_up = {}) {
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

}  // namespace

ProgrammerFactory real_programmer_factory(Console& console) {
    return [&console](const ProgrammerOptions& options) {
        return std::make_unique<DeviceProgrammer>(console, options);
    };
}

namespace {

// The run from parsing on; `report` receives what went wrong, for the --json "end" event.
int run_guarded(std::span<const std::string> args, RunnerContext& context, JsonEventStream* json,
                std::optional<ErrorReport>& report) {
    Console& console = context.console;
    // Declared first, so that the programmer, which reports through it, goes first.
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    try {
        auto parsed = parse_command_line(args, console);
        if (const auto* parser_exit = std::get_if<ParserExit>(&parsed)) {
            if (parser_exit->status != kDone) {
                report = error_report(ErrorClass::Input, parser_exit->error);
            }
            if (json != nullptr && !parser_exit->command.empty()) {
                json->remember({parser_exit->command, std::nullopt, std::nullopt, std::nullopt});
            }
            return parser_exit->status;
        }
        CommandLine& command_line = std::get<CommandLine>(parsed);
        if (json != nullptr && command_line.command != nullptr) {
            // A command line read but refused by the checks still tells what was asked for.
            json->remember(
                {command_line.command->name, command_line.port, std::nullopt, command_line.speed});
        }
        complete_command_line(command_line, context.environment, console);
        return run_command(command_line, context, reporter, programmer, json);
    } catch (const Interrupted& e) {
        return interrupted(console, report, e.what());
    } catch (const InputError& e) {
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        const std::string line = printable_lines(e.what());
        console.eprint(line);
        report = error_report(error_class_of(e), line);
        tell_follow_up(console, report, follow_up_of(e));
        return kInputError;
    } catch (const std::exception& e) {
        // An operation cut short by the signal fails in its own way; the interrupt is the cause.
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        return failed(console, report, error_class_of(e), e.what(), programmer.get(),
                      follow_up_of(e));
    } catch (...) {
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        return failed(console, report, ErrorClass::Module, "unknown error", programmer.get());
    }
}

}  // namespace

int run(std::span<const std::string> args, RunnerContext& context) {
    // Under --json standard output carries the events alone; every text meant for it goes to
    // standard error instead.
    std::optional<JsonEventStream> json;
    if (json_requested(args)) {
        json.emplace(context.console.divert_output_to_error());
        arm_interrupt_end_event(json->started(), error_class_hint(ErrorClass::Interrupted));
    }
    set_interrupt_follow_up({});
    std::optional<ErrorReport> report;
    const int status = run_guarded(args, context, json ? &*json : nullptr, report);
    // The command is over: nothing it began is in progress any more.
    set_interrupt_follow_up({});
    if (json) {
        disarm_interrupt_end_event();
        json->end(status, report);
    }
    return status;
}

}  // namespace updater

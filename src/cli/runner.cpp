#include "cli/runner.h"

#include <exception>
#include <variant>

#include "cli/dispatch.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/printable.h"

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
            throw Failure(message +
                          ". Hint: another program may have the port open (a serial monitor, "
                          "ModemManager, another flasher); close it and try again.");
        }
        throw;
    }
}

// The steps of a run from the mode choice on; `programmer` is set as soon as it exists so that
// the failure handling can take the module out of programming mode. `reporter` outlives it.
int run_command(CommandLine& cl, RunnerContext& context, std::unique_ptr<Reporter>& reporter,
                std::unique_ptr<DeviceProgrammer>& programmer) {
    Console& console = context.console;
    const std::string& command = *cl.command;
    console.set_quiet(cl.quiet);

    if (command == "list") {
        list_usbid(context.ports, console);
        return kDone;
    }

    bool ulvaro = false;
    if (cl.ftdi) {
        if (command == "exit") {
            // Nothing to leave: without a bridge there is no programming mode to end.
            return kDone;
        }
    } else if (cl.pic) {
        ulvaro = true;
    } else {
        ulvaro = check_usbid(*cl.port, context.ports);
    }

    if (!console.quiet()) {
        console.println(ulvaro ? "Running in PIC mode" : "Running in FTDI mode");
        if (command == "erase_all") {
            console.println("Erasing the board can take up to 40 seconds.");
        }
    }
    if (ulvaro) {
        // The bridge resets the module on every run; there is no stub left to continue with.
        cl.continuation = false;
    }
    if (!cl.debug && !cl.verbose) {
        console.swallow();
    }

    reporter = context.make_reporter(cl, console);
    programmer = connect_module(cl, context, ulvaro);
    programmer->set_reporter(*reporter);
    if (cl.noexit && !cl.continuation) {
        programmer->set_baudrate(false);
    }

    const DispatchEntry* entry = find_dispatch_entry(command);
    if (entry == nullptr) {
        throw Failure("No handler for the command " + command);
    }
    if (entry->handler) {
        entry->handler(cl, *programmer, console);
    }

    if (!cl.noexit || command == "exit") {
        programmer->exit_vorlix_programming_mode();
    }
    return kDone;
}

int interrupted(Console& console, const std::string& message = "Interrupted") {
    console.eprint(message);
    return kInterrupted;
}

// Prints the failure and tries to leave programming mode; the status says whether that worked.
int failed(Console& console, const std::string& message, DeviceProgrammer* programmer) {
    // Messages can carry text from a package or the module; none of it may drive the terminal.
    console.eprint("Exception: " + printable(message));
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

int run(std::span<const std::string> args, RunnerContext& context) {
    Console& console = context.console;
    // Declared first, so that the programmer, which reports through it, goes first.
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    try {
        auto parsed = process_arguments(args, context.environment, console);
        if (const auto* parser_exit = std::get_if<ParserExit>(&parsed)) {
            return parser_exit->status;
        }
        return run_command(std::get<CommandLine>(parsed), context, reporter, programmer);
    } catch (const Interrupted& e) {
        return interrupted(console, e.what());
    } catch (const InputError& e) {
        if (interrupt_requested()) {
            return interrupted(console);
        }
        console.eprint(printable(e.what()));
        return kInputError;
    } catch (const std::exception& e) {
        // An operation cut short by the signal fails in its own way; the interrupt is the cause.
        if (interrupt_requested()) {
            return interrupted(console);
        }
        return failed(console, e.what(), programmer.get());
    } catch (...) {
        if (interrupt_requested()) {
            return interrupted(console);
        }
        return failed(console, "unknown error", programmer.get());
    }
}

}  // namespace updater

#include "cli/runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "cli/command_registry.h"
#include "cli/json_events.h"
#include "cli/many_ports.h"
#include "cli/module_board.h"
#include "cli/progress.h"
#include "cli/run_record.h"
#include "cli/signals.h"
#include "common/digest.h"
#include "common/error_class.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/follow_up.h"
#include "common/format.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "package/flash_command.h"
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
        options.console = &context.console;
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

// What a run found out about its module once connected.
struct ModuleIdentity {
    std::optional<std::string> chip;
    std::optional<std::string> mac;
    std::optional<std::int64_t> flash_size;
};

// What a run on one of several modules (or with --record) needs besides the command's own work.
struct ModuleHooks {
    // Reports the run's progress in place of the console's reporter (not under --json).
    Reporter* reporter = nullptr;
    // Read the chip, the MAC and the flash size once connected, into `identity`.
    bool identify = false;
    // Told the MAC once connected; may throw to end the run (the same module on another port).
    std::function<void(const std::string& mac)> on_mac;
    ModuleIdentity identity;
};

// Under --json the run tells what it is connected to before the command's own events; this
// costs a few register reads the command may not need, so only there (and where the MAC or the
// whole identity is asked for).
ModuleIdentity identify(DeviceProgrammer& programmer) {
    ModuleIdentity identity;
    identity.chip = programmer.get_chip_id();
    identity.mac = mac_to_string(programmer.read_mac());
    identity.flash_size = programmer.flash_size();
    return identity;
}

void note_connected(DeviceProgrammer& programmer, const ModuleIdentity& identity,
                    bool attached_to_running_stub) {
    programmer.reporter().note({NoteKind::Connected,
                                {},
                                {{"chip", *identity.chip},
                                 {"mac", *identity.mac},
                                 {"flash_size", *identity.flash_size},
                                 {"stub", attached_to_running_stub}}});
}

// The steps of a run from the mode choice on; `programmer` is set as soon as it exists so that
// the failure handling can take the module out of programming mode. `reporter` outlives it;
// under --json the run reports through `json` instead.
int run_command(CommandLine& cl, RunnerContext& context, std::unique_ptr<Reporter>& reporter,
                std::unique_ptr<DeviceProgrammer>& programmer, JsonEventStream* json,
                ModuleHooks* hooks) {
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

    // Under --json the event stream reports the run; otherwise the console does (or, for one of
    // several modules, its row).
    Reporter* active = json;
    if (active == nullptr && hooks != nullptr) {
        active = hooks->reporter;
    }
    if (active == nullptr) {
        reporter = make_console_reporter(cl, console);
        active = reporter.get();
    }
    programmer = connect_module(cl, context, ulvaro);
    programmer->set_reporter(*active);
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
    if (hooks != nullptr) {
        hooks->identity = identity;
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
        return std::make_unique<DeviceProgrammer>(
            options.console != nullptr ? *options.console : console, options);
    };
}

namespace {

// Runs `body`, turning what it throws into the message, the report and the status of the run.
// `programmer` is the run's, once it exists: a failure takes the module out of programming mode.
template <class Body>
int guarded(Console& console, std::optional<ErrorReport>& report,
            std::unique_ptr<DeviceProgrammer>& programmer, Body&& body) {
    try {
        return body();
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

// What --record writes of a run, gathered on the way.
struct RecordFacts {
    std::optional<std::string> path;
    std::string command;
    std::optional<std::string> port;
    std::optional<std::string> location;
    ModuleIdentity identity;
    std::optional<std::string> package;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point started_steady = std::chrono::steady_clock::now();
};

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
    entry.port = facts.port.value_or("");
    entry.usb_location = facts.location;
    entry.mac = facts.identity.mac;
    entry.chip = facts.identity.chip;
    entry.flash_size = facts.identity.flash_size;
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

// The ports as one enumeration listed them.
class ListedPorts final : public PortEnumerator {
  public:
    explicit ListedPorts(PortEnumerator& enumerator) {
        try {
            records_ = enumerator.ports();
        } catch (const std::exception&) {
            // Left empty: a module whose mode depends on the list then fails with its message.
        }
    }
    std::vector<PortRecord> ports() override { return records_; }

  private:
    std::vector<PortRecord> records_;
};

// One module of a run on several ports, as its summary counts it.
struct ModuleOutcome {
    std::string port;
    int status = kDone;
    std::optional<ErrorReport> report;
};

// The run of one module of several: its own console, reporter, programmer and --json stream;
// whole lines go to the board (and the shared event stream). Ends the module's events.
ModuleOutcome run_module(const CommandLine& shared, std::size_t index, RunnerContext& context,
                         ModuleBoard& board, LineSink* json_sink, JsonEventStream* json,
                         std::function<void(const std::string&)> on_mac, RunRecord* record,
                         const std::function<std::optional<std::string>()>& package_sha256) {
    CommandLine cl = shared;
    const std::string port = shared.ports[index];
    cl.port = port;
    cl.ports = {port};

    LineStream out(board.out(index));
    LineStream err(board.err(index));
    Console console(out, err);
    std::optional<LineStream> json_out;
    std::optional<JsonEventStream> events;
    if (json != nullptr) {
        json_out.emplace(*json_sink);
        events.emplace(*json_out);
        events->count_from(json->started());
        events->set_schema(JSON_SCHEMA_SEVERAL_PORTS);
        events->set_port(port);
        console.divert_output_to_error();
    }
    RunnerContext module_context{console, context.environment, context.ports,
                                 context.make_programmer};
    module_context.shared_work = context.shared_work;

    RecordFacts facts;
    facts.command = cl.command->name;
    facts.port = port;
    facts.location = usb_location(port, context.ports);
    facts.package = package_of(cl);

    ModuleHooks hooks;
    hooks.reporter = json != nullptr ? nullptr : &board.reporter(index);
    hooks.identify = true;
    hooks.on_mac = [&](const std::string& mac) {
        board.set_mac(index, mac);
        on_mac(mac);
        board.set_activity(index, "connected");
    };

    std::optional<ErrorReport> report;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    board.set_activity(index, "connecting");
    int status = guarded(console, report, programmer, [&] {
        if (interrupt_requested()) {
            // Ctrl-C came before this module's turn: it is left as it was.
            throw Interrupted();
        }
        if (events) {
            events->remember({cl.command->name, port, std::nullopt, cl.speed});
        }
        const int done = run_command(cl, module_context, reporter, programmer,
                                     events ? &*events : nullptr, &hooks);
        return done;
    });
    programmer.reset();
    facts.identity = hooks.identity;
    if (record != nullptr) {
        status = append_record(*record, record_entry(facts, status, report, package_sha256()),
                               console, status);
    }
    if (events) {
        events->end(status, report);
    }
    board.set_result(
        index, status == kDone,
        status == kDone ? std::string() : (report ? report->message : std::string("failed")));
    return {port, status, report};
}

// The command on every port of the command line at once, at most --jobs at the same time.
int run_several(CommandLine& cl, std::span<const std::string> args, RunnerContext& context,
                JsonEventStream* json) {
    Console& console = context.console;
    ModuleBoard::Options look;
    look.live = context.terminal && json == nullptr;
    look.progress = json == nullptr && (look.live || !cl.quiet);
    look.width = context.terminal_width;
    ModuleBoard board(console.output_stream(), console.error_stream(), look);
    // One enumeration serves every module: the same view of the ports, and no enumerations
    // running side by side.
    ListedPorts listed(context.ports);
    // A package is read, checked and prepared once for every module that needs it.
    SharedPackageWork package_work;
    RunnerContext shared_context{console, context.environment, listed, context.make_programmer};
    shared_context.shared_work = &package_work;
    const std::size_t count = cl.ports.size();
    for (const std::string& port : cl.ports) {
        board.add(port, usb_location(port, listed));
    }

    // The modules' events go to the one event stream, whole lines at a time.
    std::mutex json_mutex;
    std::vector<std::unique_ptr<PrefixedLines>> json_sinks;
    for (std::size_t i = 0; json != nullptr && i < count; ++i) {
        json_sinks.push_back(std::make_unique<PrefixedLines>(json->stream(), json_mutex, ""));
    }

    // Two ports that reach the same module: the one that finds out second stops.
    std::mutex macs_mutex;
    std::map<std::string, std::string> macs;  // MAC -> port
    auto claim_mac = [&](const std::string& port) {
        return [&, port](const std::string& mac) {
            const std::lock_guard lock(macs_mutex);
            const auto [seen, fresh] = macs.emplace(mac, port);
            if (!fresh) {
                throw Classified<InputError>(
                    ErrorClass::Input,
                    fmt::format("{} reaches the same module as {} (MAC {}): it is left to {}; "
                                "name each module's port once",
                                port, seen->second, mac, seen->second));
            }
        };
    };

    std::optional<RunRecord> record;
    if (cl.record) {
        record.emplace(*cl.record);
    }
    // The package is the same for every module: its digest is taken once.
    std::once_flag digest_once;
    std::optional<std::string> digest;
    const std::optional<std::string> package = package_of(cl);
    auto package_sha256 = [&]() -> std::optional<std::string> {
        if (!package) {
            return std::nullopt;
        }
        std::call_once(digest_once, [&] { digest = package_digest(*package); });
        return digest;
    };

    std::vector<ModuleOutcome> outcomes(count);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            outcomes[i] = run_module(
                cl, i, shared_context, board, json != nullptr ? json_sinks[i].get() : nullptr, json,
                claim_mac(cl.ports[i]), record ? &*record : nullptr, package_sha256);
        }
    };
    const std::size_t jobs = std::min<std::size_t>(cl.jobs.value_or(count), count);
    board.start();
    {
        std::vector<std::jthread> workers;
        for (std::size_t j = 0; j < jobs; ++j) {
            workers.emplace_back(worker);
        }
    }
    board.stop();

    int ok = 0;
    int failed_count = 0;
    int interrupted_count = 0;
    std::vector<int> statuses;
    std::vector<std::string> rerun_ports;
    for (const ModuleOutcome& outcome : outcomes) {
        statuses.push_back(outcome.status);
        if (outcome.status == kDone) {
            ++ok;
            continue;
        }
        ++(outcome.status == kInterrupted ? interrupted_count : failed_count);
        rerun_ports.push_back(outcome.port);
    }
    const int status = combined_status(statuses);
    std::string line = fmt::format("{} ok, {} failed", ok, failed_count);
    if (interrupted_count > 0) {
        line += fmt::format(", {} interrupted", interrupted_count);
    }
    console.eprint(line);
    std::optional<std::string> rerun;
    if (!rerun_ports.empty()) {
        rerun = rerun_command_line(args, rerun_ports);
        console.eprint("To run the command again on those that did not succeed: " + *rerun);
    }
    if (json != nullptr) {
        json->summary(ok, failed_count, interrupted_count, status, rerun);
    }
    return status;
}

// How a run ended: its status, and whether the modules' events and the summary are written.
struct RunOutcome {
    int status = kDone;
    bool several = false;     // the command line asks for several ports (schema 2 under --json)
    bool summarized = false;  // the modules ran and the summary is out
};

// The run from parsing on; `report` receives what went wrong, for the --json "end" event, and
// `record` what --record writes of a run on one port.
RunOutcome run_guarded(std::span<const std::string> args, RunnerContext& context,
                       JsonEventStream* json, std::optional<ErrorReport>& report,
                       RecordFacts& record) {
    Console& console = context.console;
    RunOutcome outcome;
    outcome.several = several_ports_requested(args);
    // Declared first, so that the programmer, which reports through it, goes first.
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    ModuleHooks hooks;
    outcome.status = guarded(console, report, programmer, [&]() -> int {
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
        record.path = command_line.record;
        if (command_line.command != nullptr) {
            record.command = command_line.command->name;
            record.port = command_line.port;
        }
        complete_command_line(command_line, context.environment, console);
        const CommandEntry& command = *command_line.command;
        record.port = command_line.port;
        if (command.facts.needs_device) {
            choose_ports(command_line, context.ports);
        }
        if (command_line.record && command.facts.needs_device) {
            // A production log that cannot be written is found out before any module is
            // touched, not after each.
            try {
                files::check_appendable(*command_line.record);
            } catch (const Failure& e) {
                throw Classified<InputError>(ErrorClass::Input,
                                             std::string("--record: ") + e.what());
            }
        }
        // The form of the events follows from the ports the command runs on (none for list).
        outcome.several = command.facts.needs_device && several_ports(command_line);
        if (json != nullptr) {
            json->set_schema(outcome.several ? JSON_SCHEMA_SEVERAL_PORTS : JSON_SCHEMA_VERSION);
        }
        if (outcome.several) {
            check_several_ports(command_line);
            outcome.summarized = true;
            return run_several(command_line, args, context, json);
        }
        record.package = package_of(command_line);
        if (record.path && command_line.port) {
            record.location = usb_location(*command_line.port, context.ports);
            hooks.identify = true;
        }
        return run_command(command_line, context, reporter, programmer, json,
                           record.path ? &hooks : nullptr);
    });
    record.identity = hooks.identity;
    return outcome;
}

}  // namespace

int run(std::span<const std::string> args, RunnerContext& context) {
    // Under --json standard output carries the events alone; every text meant for it goes to
    // standard error instead.
    std::optional<JsonEventStream> json;
    const bool several = several_ports_requested(args);
    if (json_requested(args)) {
        json.emplace(context.console.divert_output_to_error());
        if (several) {
            // Each module ends its own events; one "end" from the handler would fit none.
            json->set_schema(JSON_SCHEMA_SEVERAL_PORTS);
        } else {
            arm_interrupt_end_event(json->started(), error_class_hint(ErrorClass::Interrupted));
        }
    }
    set_interrupt_follow_up({});
    std::optional<ErrorReport> report;
    RecordFacts record;
    const RunOutcome outcome = run_guarded(args, context, json ? &*json : nullptr, report, record);
    int status = outcome.status;
    // The command is over: nothing it began is in progress any more.
    set_interrupt_follow_up({});
    if (!outcome.summarized && record.path && record.port) {
        RunRecord log(*record.path);
        const auto digest = record.package ? package_digest(*record.package) : std::nullopt;
        status = append_record(log, record_entry(record, status, report, digest), context.console,
                               status);
    }
    if (json) {
        disarm_interrupt_end_event();
        if (!outcome.summarized) {
            json->set_schema(outcome.several ? JSON_SCHEMA_SEVERAL_PORTS : JSON_SCHEMA_VERSION);
            json->end(status, report);
            if (outcome.several) {
                // Nothing ran: the summary of no modules, with the run's status.
                json->summary(0, 0, 0, status, std::nullopt);
            }
        }
    }
    return status;
}

}  // namespace updater

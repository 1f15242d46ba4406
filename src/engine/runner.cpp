// The run of one request: reading it, the checks, the choice of ports, and then the run on one
// module or, when the request names several ports, the run on several; --json and --record of a
// run on one port are finished here.
#include "engine/runner.h"

#include <optional>
#include <variant>

#include "common/error_class.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/signals.h"
#include "engine/command_registry.h"
#include "engine/forced_end.h"
#include "engine/json_events.h"
#include "engine/many_ports.h"
#include "engine/run_record.h"
#include "engine/run_steps.h"
#include "engine/several_modules.h"

namespace updater {

using namespace run_steps;

ProgrammerFactory real_programmer_factory(Console& console) {
    return [&console](const ProgrammerOptions& options) {
        return std::make_unique<DeviceProgrammer>(
            options.console != nullptr ? *options.console : console, options);
    };
}

namespace {

// How a run ended: its status, and whether the modules' events and the summary are written.
struct RunOutcome {
    int status = kDone;
    bool several = false;     // the command line asks for several ports (schema 2 under --json)
    bool summarized = false;  // the modules ran and the summary is out
    // The run on one port as the last words of an interrupt know it.
    std::optional<std::size_t> last_words_module;
};

// The run from parsing on; `report` receives what went wrong, for the --json "end" event, and
// `record` what --record writes of a run on one port.
RunOutcome run_guarded(const RequestSource& source, EngineContext& context, JsonEventStream* json,
                       std::optional<ErrorReport>& report, RecordFacts& record) {
    Console& console = context.console;
    RunOutcome outcome;
    outcome.several = source.several;
    // Declared first, so that the programmer, which reports through it, goes first.
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    ModuleHooks hooks;
    outcome.status = guarded(console, report, programmer, [&]() -> int {
        auto parsed = source.read();
        if (const auto* parser_exit = std::get_if<FrontEndExit>(&parsed)) {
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
        record.port = command_line.port;
        record.ports = command_line.ports;
        record.all_ports = command_line.all_ports;
        if (command_line.command != nullptr) {
            record.command = command_line.command->name;
            record.works_on_modules = command_line.command->facts.needs_device;
        }
        source.complete(command_line);
        const CommandEntry& command = *command_line.command;
        record.port = command_line.port;
        if (command.facts.needs_device) {
            choose_ports(command_line, context.ports);
            record.ports = command_line.ports;
        }
        if (command_line.record && command.facts.needs_device) {
            // A production log that cannot be written is found out before any module is
            // touched, not after each.
            try {
                files::check_appendable(*command_line.record);
            } catch (const Failure& e) {
                record.unusable = true;
                throw Classified<InputError>(ErrorClass::Input,
                                             std::string("--record: ") + e.what());
            }
        }
        // The form of the events follows from the ports the command runs on (none for list).
        outcome.several = command.facts.needs_device && several_ports(command_line);
        if (json != nullptr) {
            json->set_schema(outcome.several ? JSON_SCHEMA_SEVERAL_PORTS : JSON_SCHEMA_VERSION);
        }
        forced_end::Run last_words{json != nullptr, outcome.several,
                                   command.facts.needs_device ? record.path : std::nullopt,
                                   context.presentation.rerun_line,
                                   json != nullptr ? json->started() : record.started_steady};
        if (outcome.several) {
            check_several_ports(command_line);
            outcome.summarized = true;
            forced_end::begin_run(std::move(last_words));
            return run_several(command_line, context, json);
        }
        record.package = package_of(command_line);
        if (record.path && command_line.port) {
            record.location = usb_location(*command_line.port, context.ports);
            hooks.identify = true;
        }
        if (command.facts.needs_device) {
            forced_end::begin_run(std::move(last_words));
            const std::size_t module = forced_end::add_module(
                command_line.port.value_or(""),
                {command.name, command_line.port, std::nullopt, command_line.speed},
                record_entry(record, kInterrupted, std::nullopt, std::nullopt));
            outcome.last_words_module = module;
            if (json != nullptr) {
                if (json->start_written()) {
                    forced_end::json_started(module);
                }
                json->on_start([module] { forced_end::json_started(module); });
            }
            hooks.on_identity = [&record, module](const ModuleIdentity& identity) {
                RecordFacts facts = record;
                facts.identity = identity;
                forced_end::update_record(
                    module, record_entry(facts, kInterrupted, std::nullopt, std::nullopt));
            };
        }
        return run_command(command_line, context, reporter, programmer, json,
                           record.path ? &hooks : nullptr);
    });
    record.identity = hooks.identity;
    return outcome;
}

}  // namespace

int run_request(const RequestSource& source, EngineContext& context) {
    // Under --json standard output carries the events alone; every text meant for it goes to
    // standard error instead.
    std::optional<JsonEventStream> json;
    const bool several = source.several;
    if (source.json) {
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
    const RunOutcome outcome =
        run_guarded(source, context, json ? &*json : nullptr, report, record);
    int status = outcome.status;
    if (outcome.last_words_module) {
        // From here the run writes its own end; once the last words of an interrupt are
        // underway, they do.
        forced_end::claim_end(*outcome.last_words_module);
    }
    if (json) {
        json->write_past_the_end();
    }
    // The command is over: nothing it began is in progress any more.
    set_interrupt_follow_up({});
    if (!outcome.summarized && record.path && !record.unusable && record.works_on_modules) {
        // One line per module the command line named; one without a port for --all-ports
        // refused before it matched any.
        std::vector<std::optional<std::string>> ports;
        if (record.port) {
            ports.emplace_back(record.port);
        } else if (!record.ports.empty()) {
            ports.assign(record.ports.begin(), record.ports.end());
        } else if (record.all_ports) {
            ports.emplace_back(std::nullopt);
        }
        RunRecord log(*record.path);
        const auto digest = record.package ? package_digest(*record.package) : std::nullopt;
        const int run_status = status;
        for (const auto& port : ports) {
            RecordFacts facts = record;
            facts.port = port;
            status = append_record(log, record_entry(facts, run_status, report, digest),
                                   context.console, status);
        }
    }
    if (json) {
        disarm_interrupt_end_event();
        if (!outcome.summarized) {
            json->set_schema(outcome.several ? JSON_SCHEMA_SEVERAL_PORTS : JSON_SCHEMA_VERSION);
            json->end(status, report);
            if (outcome.several) {
                // Nothing ran: the summary of no modules, with the run's status.
                json->summary({}, status, std::nullopt);
            }
        }
    }
    if (outcome.last_words_module) {
        forced_end::finished(*outcome.last_words_module, status, false, true);
    }
    forced_end::end_run();
    return status;
}

}  // namespace updater

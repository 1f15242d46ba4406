// The command line's run: parsing and the checks as the request's source, the console's progress
// texts, the rows of a run on several modules, and the line that reruns the failed ones.
#include "cli/front_end.h"

#include <memory>
#include <utility>
#include <variant>

#include "cli/module_board.h"
#include "cli/progress.h"
#include "cli/rerun_line.h"
#include "engine/json_events.h"
#include "engine/runner.h"

namespace updater {

namespace {

// The rerun lambda keeps a copy of the span, not of the strings, so the arguments have to outlive
// the presentation. The terminal flag and the width are copied and need no context later.
Presentation console_presentation(std::span<const std::string> args, const RunnerContext& context) {
    Presentation presentation;
    presentation.reporter = [](const CommandLine& request, Console& console) {
        return make_console_reporter(request, console);
    };
    presentation.modules = [terminal = context.terminal, width = context.terminal_width](
                               Console& console, const CommandLine& request, bool json) {
        ModuleBoard::Options look;
        look.live = terminal && !json;
        // Live rows are drawn even under --quiet, which only silences the progress lines written
        // off a terminal. With --json there is neither.
        look.progress = !json && (look.live || !request.quiet);
        look.width = width;
        return std::make_unique<ModuleBoard>(console.output_stream(), console.error_stream(), look);
    };
    presentation.rerun_line = [args](std::span<const std::string> ports) {
        return rerun_command_line(args, ports);
    };
    return presentation;
}

}  // namespace

// Only wires things up: both lambdas capture by reference, so they are valid no longer than this
// call, and run_request has to finish with them before it returns.
int run(std::span<const std::string> args, RunnerContext& context) {
    EngineContext engine{context.console,
                         context.ports,
                         context.make_programmer,
                         context.shared_work,
                         console_presentation(args, context),
                         context.front_end};
    RequestSource source;
    // Read from the raw arguments, so both answers are known before parsing and even when the
    // parser rejects the line.
    source.json = json_requested(args);
    source.several = several_ports_requested(args);
    source.read = [&]() -> std::variant<CommandLine, FrontEndExit> {
        auto parsed = parse_command_line(args, context.console);
        // Help and refusals arrive here as a value, and their status, error and command are handed
        // on for run_request to report.
        if (auto* parser_exit = std::get_if<ParserExit>(&parsed)) {
            return FrontEndExit{parser_exit->status, std::move(parser_exit->error),
                                std::move(parser_exit->command)};
        }
        // Moved because the request holds the command's options in a std::any, which would
        // otherwise be copied.
        return std::move(std::get<CommandLine>(parsed));
    };
    source.complete = [&](CommandLine& request) {
        complete_command_line(request, context.environment, context.console);
    };
    return run_request(source, engine);
}

}  // namespace updater

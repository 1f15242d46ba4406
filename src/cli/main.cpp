// updater: updates and configures Vorlix ESP32 modules over a serial port.
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "common/console.h"
#include "common/process_setup.h"
#include "common/signals.h"
#include "engine/commands/gui_command.h"
#include "serial/port_list.h"
#include "web/gui.h"

int main(int argc, char** argv) {
    updater::install_interrupt_handlers();
    updater::prepare_console();
    // Kept in a named variable because run() and the presentation it builds only view these
    // strings.
    const std::vector<std::string> args = updater::utf8_arguments(argc, argv);
    updater::Console& console = updater::Console::standard();
    // The context holds a reference to this object, so it has to be declared first and live until
    // run() returns.
    updater::SystemPortEnumerator ports;
    updater::RunnerContext context{console, updater::process_environment(), ports,
                                   updater::real_programmer_factory(console)};
    context.terminal = updater::output_is_terminal();
    context.terminal_width = updater::terminal_width();
    context.front_end = [](const updater::CommandLine& command_line, updater::Console& out) {
        // options_as throws std::bad_any_cast unless the options are a GuiArgs, so this handler
        // may be called only for a command whose entry declares that type.
        const auto& gui = command_line.options_as<updater::GuiArgs>();
        updater::web::run_gui({.listen = gui.listen,
                               .no_browser = gui.no_browser,
                               .production = gui.production,
                               .match = gui.match,
                               .record = gui.record},
                              out);
    };
    // The status of the run becomes the exit status of the process.
    return updater::run(args, context);
}

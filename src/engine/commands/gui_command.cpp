/*
 * Describes the gui command to the parser: its options are bound into GuiArgs, and the entry says
 * that no module is needed. There is no run handler, as the work belongs to a front end outside
 * the engine.
 */
#include "engine/commands/gui_command.h"

namespace updater {

namespace {

void bind_gui(OptionBinder& binder, GuiArgs& args) {
    binder.text("--listen", args.listen,
                "serve the page at 127.0.0.1:PORT (default: a free port); loopback only");
    binder.flag("--no-browser", args.no_browser, "do not open the page in the default browser");
    binder.text("--production", args.production,
                "locked production mode: the page can only flash this package");
    binder.texts("--match", args.match,
                 "with --production: the USB identity VID:PID of the ports it may use");
    binder.text("--record", args.record,
                "with --production: append one JSON line per module and run to FILE");
}

}  // namespace

CommandEntry gui_entry() {
    CommandEntry entry = make_command<GuiArgs>({
        .name = "gui",
        .help = "Serve a page in the browser that runs these commands",
        .needs_device = false,
        .bind = bind_gui,
    });
    // Set on the finished entry, and the one thing here that marks the command as a front end.
    entry.facts.front_end = true;
    return entry;
}

}  // namespace updater

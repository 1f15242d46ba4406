#pragma once
// What the engine reaches outside itself for a run: the console it prints through, the ports,
// the programmer, and what the front end shows of the run. Each front end fills one in; tests
// hand in their own parts.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/console.h"
#include "common/reporter.h"
#include "engine/command_line.h"
#include "engine/module_view.h"
#include "programmer/device_programmer.h"
#include "serial/port_list.h"

namespace updater {

// Creates the one programmer of the run, which connects to the module.
using ProgrammerFactory =
    std::function<std::unique_ptr<DeviceProgrammer>(const ProgrammerOptions& options)>;

// The real programmer over the flasher and bridge libraries, printing through `console`.
ProgrammerFactory real_programmer_factory(Console& console);

// The front end's part of a run: how progress and a run on several modules look.
struct Presentation {
    // The reporter of a run on one module, printing through `console`; empty: nothing is shown.
    std::function<std::unique_ptr<Reporter>(const CommandLine& request, Console& console)> reporter;
    // The view of a run on several modules, printing through `console`; `json`: the run's
    // events go to the console's standard output as JSON lines. Needed for a run on several.
    std::function<std::unique_ptr<ModuleView>(Console& console, const CommandLine& request,
                                              bool json)>
        modules;
    // The request that runs the command again on `ports` only, as the front end would take it;
    // empty: the front end has no such line.
    std::function<std::string(std::span<const std::string> ports)> rerun_line;
};

struct EngineContext {
    Console& console;
    PortEnumerator& ports;
    ProgrammerFactory make_programmer;
    // Package work shared by the runs of this process that flash the same package (reading,
    // checking and preparing it once); null: each run does its own.
    SharedPackageWork* shared_work = nullptr;
    Presentation presentation{};
    // Serves a command that is a front end of its own (gui) on its parsed request; empty where
    // the program has none, or runs inside one.
    std::function<void(const CommandLine&, Console&)> front_end = {};
};

}  // namespace updater

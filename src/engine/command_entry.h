#pragma once
// One command of the registry (engine/command_registry.h) as one entry holding its name, its help,
// its options (their type, how they are declared and checked) and its handler, together with
// the facts the runner needs about it. Each handler file under commands/ makes its entries.
#include <any>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/console.h"
#include "engine/command_line.h"
#include "engine/option_binder.h"
#include "engine/progress_look.h"
#include "engine/secret_files.h"
#include "programmer/device_programmer.h"
#include "serial/port_list.h"

namespace updater {

// What the runner does around a command besides calling its handler.
struct CommandFacts {
    // False for a command answered without a port, a speed or a module (list).
    bool needs_device = true;
    // In FTDI mode the command has nothing to do and ends before connecting (exit: without a
    // bridge there is no programming mode to end).
    bool nothing_to_do_in_ftdi_mode = false;
    // The module leaves programming mode at the end even under -x (exit).
    bool leaves_programming_mode_under_noexit = false;
    // A line printed before connecting unless -q; empty for none.
    std::string notice;
    // The command starts another front end (gui): the runner hands its parsed command line to
    // EngineContext::front_end.
    bool front_end = false;
};

// The options of a command that has none.
struct NoOptions {};

struct CommandEntry {
    std::string name;
    // The help listing's line; empty for a command the listing hides.
    std::string help;
    CommandFacts facts;

    // The command's options, held type-erased in CommandLine::options; all but `make_options`
    // may be empty.
    std::function<std::any()> make_options;
    std::function<void(OptionBinder&, std::any&)> bind;
    // Checks at two places of the validation order: before the port and the speed are settled,
    // and after them. The first failing check raises its InputError.
    std::function<void(std::any&)> check_early;
    std::function<void(const std::any&)> check;
    // The secrets the options may name a file for, in the order they are read.
    std::function<std::vector<SecretOption>(std::any&)> secrets;
    // How the command's progress looks on the console; empty: nothing is drawn.
    std::function<ProgressLook(const std::any&)> progress;
    // True when the command writes its data to standard output (a backup to "-"): every other
    // text meant for standard output then goes to standard error. Empty: never.
    std::function<bool(const std::any&)> data_to_standard_output;

    // Serves the command on the connected module; empty when connecting and leaving
    // programming mode are the whole command.
    std::function<void(const CommandLine&, DeviceProgrammer&, Console&)> run;
    // Serves a command that needs no device.
    std::function<void(PortEnumerator&, Console&, Reporter&)> run_without_device;

    // With several ports: why these options cannot run on several modules at once (an empty
    // text: they can). Empty: the command runs on one module at a time only.
    std::function<std::string(const std::any&)> several_ports;
    // The -f file name, in which {MAC} and {PORT} are expanded; empty when the command has none.
    std::function<std::optional<std::string>*(std::any&)> file_name;
};

// The several_ports of a command whose options all suit several modules at once.
template <class Options>
std::string on_every_module(const Options&) {
    return {};
}

// One command described with its own options type; make_command turns it into an entry.
template <class Options>
struct CommandSpec {
    std::string name{};
    std::string help{};
    // The runner's facts (see CommandFacts).
    bool needs_device = true;
    bool nothing_to_do_in_ftdi_mode = false;
    bool leaves_programming_mode_under_noexit = false;
    std::string notice{};
    void (*bind)(OptionBinder&, Options&) = nullptr;
    void (*check_early)(Options&) = nullptr;
    void (*check)(const Options&) = nullptr;
    std::vector<SecretOption> (*secrets)(Options&) = nullptr;
    ProgressLook (*progress)(const Options&) = nullptr;
    bool (*data_to_standard_output)(const Options&) = nullptr;
    void (*run)(const Options&, const GlobalOptions&, DeviceProgrammer&, Console&) = nullptr;
    void (*run_without_device)(PortEnumerator&, Console&, Reporter&) = nullptr;
    std::string (*several_ports)(const Options&) = nullptr;
    std::optional<std::string>* (*file_name)(Options&) = nullptr;
};

template <class Options>
CommandEntry make_command(CommandSpec<Options> spec) {
    CommandEntry entry;
    entry.name = std::move(spec.name);
    entry.help = std::move(spec.help);
    entry.facts = {spec.needs_device, spec.nothing_to_do_in_ftdi_mode,
                   spec.leaves_programming_mode_under_noexit, std::move(spec.notice)};
    entry.make_options = [] { return std::any(Options{}); };
    if (auto bind = spec.bind) {
        entry.bind = [bind](OptionBinder& binder, std::any& options) {
            bind(binder, std::any_cast<Options&>(options));
        };
    }
    if (auto check_early = spec.check_early) {
        entry.check_early = [check_early](std::any& options) {
            check_early(std::any_cast<Options&>(options));
        };
    }
    if (auto check = spec.check) {
        entry.check = [check](const std::any& options) {
            check(std::any_cast<const Options&>(options));
        };
    }
    if (auto secrets = spec.secrets) {
        entry.secrets = [secrets](std::any& options) {
            return secrets(std::any_cast<Options&>(options));
        };
    }
    if (auto progress = spec.progress) {
        entry.progress = [progress](const std::any& options) {
            return progress(std::any_cast<const Options&>(options));
        };
    }
    if (auto to_output = spec.data_to_standard_output) {
        entry.data_to_standard_output = [to_output](const std::any& options) {
            return to_output(std::any_cast<const Options&>(options));
        };
    }
    if (auto run = spec.run) {
        entry.run = [run](const CommandLine& command_line, DeviceProgrammer& programmer,
                          Console& console) {
            run(command_line.options_as<Options>(), command_line, programmer, console);
        };
    }
    entry.run_without_device = spec.run_without_device;
    if (auto several_ports = spec.several_ports) {
        entry.several_ports = [several_ports](const std::any& options) {
            return several_ports(std::any_cast<const Options&>(options));
        };
    }
    if (auto file_name = spec.file_name) {
        entry.file_name = [file_name](std::any& options) {
            return file_name(std::any_cast<Options&>(options));
        };
    }
    return entry;
}

}  // namespace updater

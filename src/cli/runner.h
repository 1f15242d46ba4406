#pragma once
// The command runner: parses the command line, chooses the connection mode, connects, runs the
// command's handler, leaves programming mode, and turns every failure into a message and an
// exit status.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "cli/arguments.h"
#include "cli/port_list.h"
#include "common/console.h"
#include "programmer/device_programmer.h"

namespace updater {

// Creates the one programmer of the run, which connects to the module.
using ProgrammerFactory =
    std::function<std::unique_ptr<DeviceProgrammer>(const ProgrammerOptions& options)>;

// What a run reaches outside itself; main() passes the real ones, tests hand in their own.
struct RunnerContext {
    Console& console;
    Environment environment;
    PortEnumerator& ports;
    ProgrammerFactory make_programmer;
    // Standard output and standard error are a terminal: a run on several modules draws live
    // rows there. Its width cuts the rows.
    bool terminal = false;
    std::size_t terminal_width = 80;
    // Package work shared by the runs of this process that flash the same package (reading,
    // checking and preparing it once); null: each run does its own.
    SharedPackageWork* shared_work = nullptr;
    // Serves a command that is a front end of its own (gui) on its parsed command line; empty in
    // a program built without one.
    std::function<void(const CommandLine&, Console&)> front_end = {};
};

// The real programmer over the flasher and bridge libraries, printing through `console`.
ProgrammerFactory real_programmer_factory(Console& console);

// Runs one command; returns the exit status:
//   0   done (also: list, help, exit under --ftdi)
//   1   failure, the module was taken out of programming mode
//   2   failure when leaving programming mode failed or no programmer existed; an input
//       error; a command line the parser rejected
//   130 interrupted (SIGINT/SIGTERM)
// On several ports every module runs its own course; the status is 0 when all succeeded,
// otherwise the most serious of theirs in the order 130 > 2 > 1.
int run(std::span<const std::string> args, RunnerContext& context);

}  // namespace updater

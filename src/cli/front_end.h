#pragma once
// The command-line front end: reads the command line into a request, with the parser's help and
// refusals, and has the engine run it, drawing progress and the rows of several modules on the
// console.
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "cli/arguments.h"
#include "common/console.h"
#include "engine/context.h"
#include "serial/port_list.h"

namespace updater {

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

// Runs one command line (without the program name); returns the exit status of run_request
// (engine/runner.h). A command line the parser rejects ends with 2, help with 0.
int run(std::span<const std::string> args, RunnerContext& context);

}  // namespace updater

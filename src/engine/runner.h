#pragma once
// The engine's entry: runs one request on one module or on several, and turns every failure into
// a message and an exit status. The front end reads the request (and may end the run itself
// before there is one); the engine chooses the ports and the connection mode, connects, runs the
// command's handler, leaves programming mode, and writes --json's events and --record's lines.
#include <functional>
#include <string>
#include <variant>

#include "engine/command_line.h"
#include "engine/context.h"

namespace updater {

// The front end ended the run itself before there was a request: help was shown (status 0) or
// what it was given was refused (status 2, its message already shown).
struct FrontEndExit {
    int status;
    std::string error;    // the message shown for a refused request
    std::string command;  // the command it names, when that is known
};

// How the engine gets a front end's request.
struct RequestSource {
    // The run's events go to the console's standard output as JSON lines (--json).
    bool json = false;
    // The request names several ports; known before it is read, so that a refused request still
    // gets the event form of a run on several modules.
    bool several = false;
    // Reads the request, or ends the run.
    std::function<std::variant<CommandLine, FrontEndExit>()> read;
    // Checks the request read and completes it (defaults, secrets); raises an InputError.
    std::function<void(CommandLine& request)> complete;
};

// Runs the request; returns the exit status:
//   0   done (also: list, help, exit under --ftdi)
//   1   failure, the module was taken out of programming mode
//   2   failure when leaving programming mode failed or no programmer existed; an input
//       error; a request the front end refused
//   130 interrupted (SIGINT/SIGTERM)
// On several ports every module runs its own course; the status is 0 when all succeeded,
// otherwise the most serious of theirs in the order 130 > 2 > 1.
int run_request(const RequestSource& source, EngineContext& context);

}  // namespace updater

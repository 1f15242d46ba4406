#pragma once
// The run of one command on several modules at once: a thread per module up to --jobs, the
// board of their rows, the claims of their MACs, the record and the summary with the line that
// runs the command again on the modules that did not succeed.
#include <span>
#include <string>

#include "engine/command_line.h"
#include "engine/context.h"
#include "engine/json_events.h"

namespace updater {

// The command on every port of the checked command line `cl`, at most --jobs at the same time;
// `json` the event stream under
// --json (null otherwise). Prints the summary and returns the combined status of the modules.
int run_several(CommandLine& cl, EngineContext& context, JsonEventStream* json);

}  // namespace updater

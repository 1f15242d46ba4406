#pragma once
// `updater gui`: its options as the command line gives them. The command itself is another
// front end (src/web); the engine hands the parsed options to the one the program was built with
// (EngineContext::front_end).
#include <optional>
#include <string>
#include <vector>

#include "engine/command_entry.h"

namespace updater {

struct GuiArgs {
    std::optional<std::string> listen;  // 127.0.0.1:PORT
    bool no_browser = false;
    std::optional<std::string> production;  // the one package the locked mode flashes
    std::vector<std::string> match;         // VID:PID of the ports the locked mode may use
    std::optional<std::string> record;      // the production log, as --record writes it
};

CommandEntry gui_entry();

}  // namespace updater

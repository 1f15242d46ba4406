#pragma once
// `updater gui`: serves the page on the loopback address and runs its jobs through the engine
// until Ctrl-C or the page's Quit.
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"

namespace updater::web {

struct GuiSettings {
    std::optional<std::string> listen;  // 127.0.0.1:PORT; a free port when absent
    bool no_browser = false;
    std::optional<std::string> production;
    std::vector<std::string> match;
    std::optional<std::string> record;
};

// Returns when the page asked to quit; throws Interrupted after Ctrl-C (the jobs then running
// end as interrupted runs), InputError for settings that cannot be served (another address, a
// port in use, a production mode without its package or USB identity).
void run_gui(const GuiSettings& settings, Console& console);

}  // namespace updater::web

#pragma once
// The parsed command line: the global options, the chosen command's registry entry and that
// command's own options. Value options are absent unless given; flags are false unless given.
#include <any>
#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct CommandEntry;

// The options before the command.
struct GlobalOptions {
    bool verbose = false;
    bool debug = false;
    bool quiet = false;
    std::optional<std::string> port;     // -p; filled from ESPPORT by validation
    std::optional<std::uint32_t> speed;  // -s; filled from ESPBAUD or 921600 by validation
    bool continuation = false;
    bool noexit = false;
    bool ftdi = false;
    bool pic = false;
    bool reset = false;
    bool json = false;  // --json: machine-readable events on standard output
};

struct CommandLine : GlobalOptions {
    // Absent only until validation, which rejects a missing command.
    const CommandEntry* command = nullptr;
    // The chosen command's options, of the type its entry declares.
    std::any options;
    // The port came from ESPPORT, not from -p.
    bool port_from_environment = false;

    template <class Options>
    const Options& options_as() const {
        return std::any_cast<const Options&>(options);
    }
    template <class Options>
    Options& options_as() {
        return std::any_cast<Options&>(options);
    }
};

}  // namespace updater

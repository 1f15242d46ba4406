#pragma once
// The parsed command line: the global options, the chosen command's registry entry and that
// command's own options. Value options are absent unless given; flags are false unless given.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct CommandEntry;

// Speeds the module's UART can run at (its clock divider's range); others never reach it.
inline constexpr std::uint32_t MIN_SPEED = 300;
inline constexpr std::uint32_t MAX_SPEED = 5'000'000;

// The options before the command.
struct GlobalOptions {
    bool verbose = false;
    bool debug = false;
    bool quiet = false;
    // -p when it names one port; filled from ESPPORT by validation. Absent when the run is on
    // several ports.
    std::optional<std::string> port;
    // Every port -p names, comma-separated lists split, in the order given; with --all-ports the
    // ports it matched. ESPPORT is always one port and never lands here.
    std::vector<std::string> ports;
    bool all_ports = false;              // --all-ports: every listed port --match selects
    std::vector<std::string> match;      // --match VID:PID, repeatable
    std::optional<std::uint32_t> jobs;   // --jobs: how many modules at the same time
    std::optional<std::string> record;   // --record FILE: one JSON line per module and run
    std::optional<std::uint32_t> speed;  // -s; filled from ESPBAUD or 921600 by validation
    // -s auto: the fastest speed that works; `speed` then holds the top of the ladder (set when
    // the ports are known).
    bool speed_auto = false;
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

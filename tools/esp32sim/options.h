#pragma once
// The simulator's command line (a fixed contract: tests and scripts rely on it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "module.h"
#include "registers.h"

namespace esp32sim {

struct SimOptions {
    std::optional<std::string> flash_file;
    std::uint32_t flash_size = 4u << 20;
    Mac mac{0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
    std::optional<std::string> link;
    std::optional<std::string> rfc2217;
    bool bridge = false;
    bool boot_download = true;
    bool real_timing = false;
    std::vector<FaultRule> faults;
    std::uint64_t power_cut_seed = 1;  // the random bits power cuts leave
    std::optional<std::string> log_file;
    StubVersion stub_version = EMBEDDED_STUB_VERSION;
    // The USB-serial adapter model (--adapter), the line's highest rate (--max-baud) and the
    // bytes after which rates above 921600 turn marginal (--worsen-after; 0: never).
    std::optional<std::string> adapter;
    std::optional<std::uint32_t> max_baud;
    std::uint64_t worsen_after = 0;
    // --slow-flash: erase and program times that make a compressed block take most of the
    // client's timeout budget for it.
    bool slow_flash = false;
};

// "24:0A:C4:00:00:01"; throws std::invalid_argument.
Mac parse_mac(const std::string& text);
// The default MAC of the module kept in `flash_file`: 24:0A:C4 and three bytes derived from
// the file's real path, stable per file and distinct between files.
Mac mac_for_flash_file(const std::string& flash_file);
// "2MB", "4MB", "8MB", "16MB"; throws std::invalid_argument.
std::uint32_t parse_flash_size(const std::string& text);

// Parses argv. Returns the options, or an exit status when the program should end at once
// (help printed: 0; bad command line: 2, with the message on standard error).
struct ParsedCommandLine {
    SimOptions options;
    std::optional<int> exit_status;
};
ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace esp32sim

/*
 * Turns the command line into a ParsedCommandLine in two stages. CLI11 first checks the syntax and
 * the fixed choices, writing plain values straight into the SimOptions fields and the rest into
 * local strings; after a successful parse the helpers convert those strings to sizes, addresses,
 * versions and fault rules. The conversions come last because the MAC depends on two options,
 * --mac and --flash. A failure in either stage ends in exit_status 2, possibly with options only
 * partly filled, so a caller must look at exit_status before it uses them.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace esp32sim {

namespace {

// Shown below the option list by --help. The text is not consulted when a rule is parsed, so a
// change to what parse_fault accepts has to be repeated here by hand.
constexpr const char* FAULT_HELP =
    R"(Fault rules (--fault, repeatable; commands are counted per process, a rule fires once):
  drop:CMD:N             no response to the Nth CMD (SYNC: none of its 8 replies)
  error:CMD:N[:CODE]     answer the Nth CMD with a failing status (CODE in hex; default
                         0x06 for the ROM, 0xC4 for the stub) instead of carrying it out
  corrupt-flash:CMD:N    flip a bit of one flash byte written by the Nth CMD
  corrupt-reply:CMD:N    flip a bit of the Nth CMD's response (READ_FLASH: first packet)
  stall:CMD:N:MS         wait MS milliseconds before handling the Nth CMD
  disconnect:CMD:N       drop the connection when the Nth CMD arrives
  disconnect-after:BYTES drop the connection after BYTES bytes from the host
  write-error:CMD:N      the flash write/erase of the Nth CMD fails (stub data blocks:
                         reported with the next command)
  garble-tail:CMD:N      the last 3 bytes of the reply frame to the Nth CMD (closing 0xC0
                         included) arrive as junk
  power-loss:CMD:N[:BYTE]
                         power fails while the Nth CMD is carried out, at byte BYTE of its
                         first flash erase or program (without BYTE: a random byte), and
                         leaves it partly done as NOR flash does: a program keeps its pages
                         before the cut, the page being programmed gets a random part of
                         its new bits from BYTE on, the rest is untouched; an erase sets a
                         random part (BYTE / size of the unit, else half) of the unit's
                         0-bits; BYTE past the end: the operation completes, power fails
                         after it. No answer, the connection drops and the chip stays off
                         until reset (SIGUSR1). --seed chooses the random bits
CMD: a command name (SYNC, FLASH_DEFL_DATA, ...), an opcode (0x11) or * (any command).
)";

}  // namespace

// Reads the text as six groups of three characters, the last without its colon: byte i has its
// digits at i * 3 and i * 3 + 1, and the colon before it at i * 3 - 1. In "24:0A:C4:00:00:01" byte
// 1 takes characters 3 and 4, "0A", after the colon at 2. Digits of either case are accepted.
Mac parse_mac(const std::string& text) {
    Mac mac{};
    auto bad = std::invalid_argument("bad MAC address '" + text +
                                     "' (expected six hex pairs such as 24:0A:C4:00:00:01)");
    // Comes before any indexing: the loop reads up to character 5 * 3 + 1 = 16, the last of 17.
    if (text.size() != 17) {
        throw bad;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[i * 3 - 1] != ':') {
            throw bad;
        }
        char hi = text[i * 3];
        char lo = text[i * 3 + 1];
        // Both characters are tested because std::stoi alone would take " 4" or "+4" and would
        // stop quietly after the 4 of "4G". The casts are needed since std::isxdigit is undefined
        // for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(hi)) ||
            !std::isxdigit(static_cast<unsigned char>(lo))) {
            throw bad;
        }
        // Two hex digits give at most 255, so the narrowing loses nothing.
        mac[i] = static_cast<std::uint8_t>(std::stoi(text.substr(i * 3, 2), nullptr, 16));
    }
    return mac;
}

Mac mac_for_flash_file(const std::string& flash_file) {
    // The real path: the same file reached by another name is the same module.
    std::error_code error;
    // The weak form also works for a file that does not exist yet, which is normal on a first run:
    // it resolves the leading part that exists and keeps the remainder as written.
    std::filesystem::path path = std::filesystem::weakly_canonical(flash_file, error);
    // When links cannot be resolved, the name is only made absolute, so two names of one file may
    // then give two addresses.
    if (error) {
        path = std::filesystem::absolute(flash_file, error);
    }
    // FNV-1a: stable across runs and builds, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : path.string()) {
        // Through unsigned char, so that a path byte above 0x7F is not sign-extended where char is
        // signed, which would flip the upper bits and change the address.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Only the low 24 bits are used below; this mixes bits 29 to 52 into them.
    hash ^= hash >> 29;
    // The fixed prefix is followed by the low 24 bits, highest byte first: a hash ending in
    // 0xABCDEF gives 24:0A:C4:AB:CD:EF.
    return Mac{0x24,
               0x0A,
               0xC4,
               static_cast<std::uint8_t>(hash >> 16),
               static_cast<std::uint8_t>(hash >> 8),
               static_cast<std::uint8_t>(hash)};
}

// The match is exact, so "4mb" or "4M" throws. From the command line the --flash-size choice list
// has already refused such text; the throw serves direct callers.
std::uint32_t parse_flash_size(const std::string& text) {
    if (text == "2MB")
        return 2u << 20;
    if (text == "4MB")
        return 4u << 20;
    if (text == "8MB")
        return 8u << 20;
    if (text == "16MB")
        return 16u << 20;
    throw std::invalid_argument("bad flash size '" + text + "' (2MB, 4MB, 8MB or 16MB)");
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
    ParsedCommandLine out;
    SimOptions& o = out.options;
    CLI::App app{
        "esp32sim: a virtual ESP32 module (ROM loader, flasher stub, NOR flash) on a "
        "pseudo-terminal or an RFC 2217 server. Prints \"port: NAME\" first, then runs "
        "until SIGINT/SIGTERM; SIGUSR1 resets the module into its ROM loader."};
    app.footer(FAULT_HELP);
    // CLI11 keeps references to these strings and fills them during app.parse, so they must live
    // until then. Their initial values are what an absent option means.
    std::string flash_size = "4MB";
    std::string mac;
    std::string boot = "download";
    std::string timing = "none";
    std::vector<std::string> faults;
    app.add_option("--flash", o.flash_file,
                   "raw flash image, created erased (0xFF) when missing, kept current on disk")
        ->option_text("FILE");
    app.add_option("--flash-size", flash_size, "flash size (default 4MB)")
        ->check(CLI::IsMember({"2MB", "4MB", "8MB", "16MB"}));
    app.add_option("--mac", mac,
                   "Wi-Fi MAC address in efuse (default: 24:0A:C4 and three bytes derived from "
                   "the flash file's real path, so each file is its own module; "
                   "24:0A:C4:00:00:01 without --flash)")
        ->option_text("MAC");
    auto* link = app.add_option("--link", o.link, "make PATH a symbolic link to the pty")
                     ->option_text("PATH");
    auto* rfc = app.add_option("--rfc2217", o.rfc2217, "serve RFC 2217 on HOST:PORT instead")
                    ->option_text("HOST:PORT");
    // Giving both is a parse error, since the symbolic link points to a pty and the RFC 2217
    // server has none.
    link->excludes(rfc);
    app.add_flag("--bridge", o.bridge, "a PIC bridge sits on the port (docs/bridge-protocol.md)");
    app.add_option("--boot", boot, "state after start: download (ROM loader) or app")
        ->check(CLI::IsMember({"download", "app"}));
    app.add_option("--timing", timing, "none (as fast as possible) or real (line speed, NOR times)")
        ->check(CLI::IsMember({"none", "real"}));
    app.add_option("--fault", faults, "inject a fault (RULE below; repeatable)")
        ->option_text("RULE");
    app.add_option("--log", o.log_file, "append one line per received command to FILE")
        ->option_text("FILE");
    app.add_option("--seed", o.power_cut_seed,
                   "seed of the random bits a power cut leaves in the flash (default 1)")
        ->option_text("N");
    // Stays empty when the option is absent, and o.stub_version then keeps its default, the
    // embedded release.
    std::string stub_version;
    app.add_option("--stub-version", stub_version,
                   "behave as this flasher stub release (default: the embedded one, 1.2.1); "
                   "before 0.8.1 a trailer-only last compressed block is refused with C9")
        ->option_text("VERSION");
    app.add_option("--adapter", o.adapter,
                   "USB-serial adapter between host and module: the rates it makes, its highest "
                   "and a marginal band below that (docs/esp32sim.md)")
        ->check(CLI::IsMember({"cp2102", "cp2104", "ft232r", "ch340", "ch343"}));
    app.add_option("--max-baud", o.max_baud,
                   "the highest rate the line carries; the top quarter below it is marginal "
                   "(a share of bytes corrupted both ways)")
        ->check(CLI::Range(9600u, 12'000'000u))
        ->option_text("N");
    app.add_option("--worsen-after", o.worsen_after,
                   "after this many bytes from the host, rates above 921600 turn marginal")
        ->option_text("BYTES");
    app.add_flag("--slow-flash", o.slow_flash,
                 "slow erase and program times: a compressed 16 KiB block takes most of the "
                 "client's timeout budget for it (with --timing real)");
    try {
        // Nothing bound above holds the user's values before this call. It also throws for --help,
        // which skips the conversions.
        app.parse(argc, argv);
        o.flash_size = parse_flash_size(flash_size);
        // An explicit --mac wins over the address derived from the flash file; with neither option
        // the default in SimOptions stays.
        if (!mac.empty()) {
            o.mac = parse_mac(mac);
        } else if (o.flash_file) {
            o.mac = mac_for_flash_file(*o.flash_file);
        }
        o.boot_download = boot == "download";
        o.real_timing = timing == "real";
        if (!stub_version.empty()) {
            o.stub_version = parse_stub_version(stub_version);
        }
        // Rules keep their command-line order.
        for (const auto& f : faults) {
            o.faults.push_back(parse_fault(f));
        }
    } catch (const CLI::ParseError& e) {
        // Prints the help or the error message. CLI11 returns 0 for help and a different code for
        // each kind of error; those are all folded into 2.
        int rc = app.exit(e);
        out.exit_status = rc == 0 ? 0 : 2;
    } catch (const std::invalid_argument& e) {
        // Reached when a conversion refuses a value that CLI11 let through, such as a MAC with a
        // missing colon.
        std::fprintf(stderr, "esp32sim: %s\n", e.what());
        out.exit_status = 2;
    }
    return out;
}

}  // namespace esp32sim

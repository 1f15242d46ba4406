#include "cli/arguments.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/secret_files.h"
#include "common/errors.h"
#include "programmer/device_programmer.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

constexpr const char* kProgramName = "updater";
constexpr const char* kDescription =
    "Update your Vorlix device with the specified firmware image file\n"
    "\n"
    "For more details please see https://docs.vorlix.example/updater";
constexpr const char* kBooleanExpected = "Boolean value expected [yes, true, 1 or no, false, 0]";
constexpr const char* kSecretFileHelp =
    "read the value from the first line of this file ('-': standard input), out of sight of ps";
constexpr std::array<std::string_view, 2> kOptionalBooleans = {"--lte_reset", "--auto_start"};

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A decimal integer as the parser reads it: digits only, so "0x1000" and "-1" are no integers,
// and a value beyond 32 bits is too large rather than malformed.
enum class DecimalError { none, not_decimal, too_large };

DecimalError check_decimal(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return DecimalError::not_decimal;
    }
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    std::string_view significant = text.substr(first);
    if (significant.size() > 10 ||
        (significant.size() == 10 && significant > std::string_view("4294967295"))) {
        return DecimalError::too_large;
    }
    return DecimalError::none;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
    if (check_decimal(text) != DecimalError::none) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::uint32_t>(value);
}

// ESPBAUD as a decimal integer with surrounding white space allowed and an optional "+".
std::optional<std::uint32_t> parse_environment_speed(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    std::size_t end = text.find_last_not_of(blanks) + 1;
    std::string_view digits(text.data() + begin, end - begin);
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    return parse_decimal(digits);
}

bool is_usable_speed(std::uint32_t speed) {
    return speed >= MIN_SPEED && speed <= MAX_SPEED;
}

std::string lora_region_list() {
    std::string list;
    for (std::string_view region : LORA_REGIONS) {
        list += " ";
        list += region;
    }
    return list;
}

const CLI::Validator& decimal_validator() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            switch (check_decimal(value)) {
                case DecimalError::none:
                    return {};
                case DecimalError::too_large:
                    return "Value " + value + " is too large (at most 4294967295)";
                case DecimalError::not_decimal:
                    break;
            }
            return "Value " + value + " is not a decimal integer";
        },
        "INT");
    return validator;
}

const CLI::Validator& boolean_validator() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            try {
                str2bool(value);
                return {};
            } catch (const InputError& e) {
                return e.what();
            }
        },
        "BOOL");
    return validator;
}

// The parser, built afresh on every run; its callbacks write straight into the record.
class Parser {
  public:
    explicit Parser(CommandLine& result) : result_(result), app_(kDescription, kProgramName) {
        app_.require_subcommand(0, 1);
        app_.set_version_flag("--version", UPDATER_VERSION, "show the program's version and exit");
        // A repeated option keeps its last value.
        app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        add_global_options();
        add_commands();
    }

    CLI::App& app() { return app_; }

  private:
    void text(CLI::App& command, const std::string& names, std::optional<std::string>& target,
              const std::string& help) {
        command.add_option_function<std::string>(
            names, [&target](const std::string& value) { target = value; }, help);
    }

    void flag(CLI::App& command, const std::string& names, bool& target, const std::string& help) {
        command.add_flag(names, target, help);
    }

    void integer(CLI::App& command, const std::string& names, std::optional<std::uint32_t>& target,
                 const std::string& help) {
        command
            .add_option_function<std::string>(
                names, [&target](const std::string& value) { target = parse_decimal(value); }, help)
            ->check(decimal_validator())
            ->type_name("INT");
    }

    // Given alone it is true; given with a value, the value is read by str2bool.
    void optional_boolean(CLI::App& command, const std::string& names, std::optional<bool>& target,
                          const std::string& help) {
        command
            .add_option_function<std::string>(
                names,
                [&target, names](const std::string& value) {
                    // An empty value reaches here without passing the validator.
                    try {
                        target = str2bool(value);
                    } catch (const InputError& e) {
                        throw CLI::ValidationError(names, e.what());
                    }
                },
                help)
            ->expected(0, 1)
            ->default_str("true")
            ->option_text("[BOOL]")
            ->check(boolean_validator());
    }

    void add_global_options() {
        CommandLine& r = result_;
        flag(app_, "-v,--verbose", r.verbose, "show verbose output from esptool");
        flag(app_, "-d,--debug", r.debug, "show debuggin output from Tamsel");
        flag(app_, "-q,--quiet", r.quiet, "suppress success messages");
        text(app_, "-p,--port", r.port, "the serial port to use");
        integer(app_, "-s,--speed", r.speed, "baudrate");
        flag(app_, "-c,--continuation", r.continuation, "continue previous connection");
        flag(app_, "-x,--noexit", r.noexit, "do not exit firmware update mode");
        flag(app_, "--ftdi", r.ftdi, "force running in ftdi mode");
        flag(app_, "--pic", r.pic, "force running in pic mode");
        flag(app_, "-r,--reset", r.reset, "use Espressif reset mode");
        flag(app_, "--json", r.json, "write machine-readable events (JSON lines) to stdout");
    }

    CLI::App& command(const std::string& name, const std::string& help) {
        return *app_.add_subcommand(name, help);
    }

    void add_commands() {
        CommandLine& r = result_;
        const std::string partitions = PARTITIONS().names(", ");

        command("list", "Get list of available COM ports");
        command("chip_id", "Show ESP32 chip_id");
        command("wmac", "Show WiFi MAC");
        command("smac", "Show LPWAN MAC");
        command("exit", "Exit firmware update mode");

        CLI::App& vorlix = command("vorlix", "Check / Set vorlix parameters");
        text(vorlix, "--fs_type", r.fs_type, "Set the file system type ['FatFS' or 'LittleFS']");

        CLI::App& sigfox = command("sigfox", "Show/Update sigfox details");
        text(sigfox, "--id", r.id, "Update Sigfox id");
        text(sigfox, "--pac", r.pac, "Update Sigfox pac");
        text(sigfox, "--pubkey", r.pubkey, "Update Sigfox public key");
        text(sigfox, "--privkey", r.privkey, "Update Sigfox private key");
        text(sigfox, "--pubkey-file", r.pubkey_file, kSecretFileHelp);
        text(sigfox, "--privkey-file", r.privkey_file, kSecretFileHelp);

        CLI::App& flash = command("flash", "Write firmware image to flash");
        text(flash, "-t,--tar", r.tar, "perform the upgrade from a tar[.gz] file");
        text(flash, "-f,--file", r.file, "flash binary file to a single partition");
        flag(flash, "--secureboot", r.secureboot, "Flash Encrypted binaries if available");
        text(flash, "-p,--partition", r.partition, "The partition to flash (" + partitions + ")");

        CLI::App& copy = command("copy", "Read/Write flash memory partition");
        text(copy, "-p,--partition", r.partition,
             "The partition to read/write (" + partitions + ")");
        text(copy, "-f,--file", r.file, "name of the binary file (default: <wmac>-<part>.bin)");
        flag(copy, "-r,--restore", r.restore, "restore partition from binary file");
        flag(copy, "-b,--backup", r.backup, "backup partition to binary file (default)");

        CLI::App& write = command("write", "Write to flash memory");
        integer(write, "-a,--address", r.address, "address to write to");
        text(write, "--contents", r.contents, "contents of the memory to write (base64)");

        // Accepted but not listed, and without a -h of its own.
        CLI::App& write_remote = command("write_remote", "");
        write_remote.group("");
        write_remote.set_help_flag();
        text(write_remote, "--contents", r.contents, "");

        CLI::App& wifi = command("wifi", "Get/Set default WIFI parameters");
        text(wifi, "--ssid", r.ssid, "Set Wifi SSID");
        text(wifi, "--pwd", r.pwd, "Set Wifi PWD");
        text(wifi, "--pwd-file", r.pwd_file, kSecretFileHelp);

        CLI::App& quoxel = command("quoxel", "Read/Write quoxel configuration");
        text(quoxel, "--token", r.token, "Set Device Token");
        text(quoxel, "--token-file", r.token_file, kSecretFileHelp);
        text(quoxel, "--mqtt", r.mqtt, "Set mqttServiceAddress");
        text(quoxel, "--uid", r.uid, "Set userId");
        text(quoxel, "--nwprefs", r.nwprefs, "Set network preferences");
        text(quoxel, "--extraprefs", r.extraprefs, "Set extra preferences");
        text(quoxel, "--carrier", r.carrier, "Set LTE carrier");
        text(quoxel, "--apn", r.apn, "Set LTE apn");
        text(quoxel, "--type", r.type, "Set LTE type");
        text(quoxel, "--cid", r.cid, "Set LTE cid");
        text(quoxel, "--band", r.band, "Set LTE band");
        optional_boolean(quoxel, std::string(kOptionalBooleans[0]), r.lte_reset, "Set LTE reset");
        optional_boolean(quoxel, std::string(kOptionalBooleans[1]), r.auto_start,
                         "Set Quoxel auto_start");

        CLI::App& cb = command("cb", "Read/Write config block");
        text(cb, "-f,--file", r.file, "name of the backup file  (default: <wmac>.cb)");
        flag(cb, "-b,--backup", r.backup, "backup cb partition to file");
        flag(cb, "-r,--restore", r.restore, "restore cb partition from file (default)");

        CLI::App& nvs = command("nvs", "Read/Write non volatile storage");
        text(nvs, "-f,--file", r.file, "name of the backup file (default: <wmac>.nvs)");
        flag(nvs, "-r,--restore", r.restore, "restore nvs partition from file");
        flag(nvs, "-b,--backup", r.backup, "backup nvs partition to file (default)");

        CLI::App& ota = command("ota", "Read/Write ota block");
        text(ota, "-f,--file", r.file, "name of the backup file (default: <wmac>.ota)");
        flag(ota, "-r,--restore", r.restore, "restore ota partition from file");
        flag(ota, "-b,--backup", r.backup, "backup ota partition to file (default)");

        CLI::App& lpwan = command("lpwan", "Get/Set LPWAN parameters [" + lora_region_list() + "]");
        text(lpwan, "--region", r.region, "Set default LORA region");
        flag(lpwan, "--erase_region", r.erase_region, "Erase default LORA region");
        flag(lpwan, "--lora_region", r.lora_region, "Output only LORA region");

        command("erase_fs", "Erase flash file system area");
        command("erase_all", "Erase entire flash!");
    }

    CommandLine& result_;
    CLI::App app_;
};

// The parser reads "--auto_start=" like "--auto_start" alone; an empty value is no boolean.
void reject_empty_booleans(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        for (std::string_view name : kOptionalBooleans) {
            if (arg.size() == name.size() + 1 && arg.starts_with(name) && arg.back() == '=') {
                throw CLI::ValidationError(std::string(name), kBooleanExpected);
            }
        }
    }
}

bool has_backup_and_restore(const std::string& command) {
    return command == "copy" || command == "cb" || command == "nvs" || command == "ota";
}

}  // namespace

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

bool str2bool(const std::string& text) {
    const std::string value = lower(text);
    if (value == "yes" || value == "true" || value == "t" || value == "y" || value == "1") {
        return true;
    }
    if (value == "no" || value == "false" || value == "f" || value == "n" || value == "0") {
        return false;
    }
    throw InputError(kBooleanExpected);
}

bool check_lora_region(const std::string& name) {
    return std::find(LORA_REGIONS.begin(), LORA_REGIONS.end(), name) != LORA_REGIONS.end();
}

std::variant<CommandLine, ParserExit> parse_command_line(std::span<const std::string> args,
                                                         Console& console) {
    CommandLine result;
    Parser parser(result);
    CLI::App& app = parser.app();
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
        reject_empty_booleans(args);
    } catch (const CLI::CallForHelp&) {
        // -h before the command asks for the program's help, whatever command follows it.
        if (app.get_help_ptr()->count() > 0) {
            console.print(
                app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal));
        } else {
            console.print(app.help());
        }
        return ParserExit{0, {}};
    } catch (const CLI::CallForVersion&) {
        console.println(fmt::format("{} {}", kProgramName, UPDATER_VERSION));
        return ParserExit{0, {}};
    } catch (const CLI::ParseError& e) {
        // Usage of the command being parsed when the error came (or of the program), then the
        // error line.
        const CLI::App* where = &app;
        std::string name = kProgramName;
        auto parsed = app.get_subcommands();
        if (!parsed.empty()) {
            where = parsed.front();
            name += " " + where->get_name();
        }
        std::string usage = CLI::Formatter().make_usage(where, name);
        while (!usage.empty() && usage.back() == '\n') {
            usage.pop_back();
        }
        console.eprint(usage);
        const std::string error = fmt::format("{}: error: {}", kProgramName, e.what());
        console.eprint(error);
        return ParserExit{2, error};
    }
    auto chosen = app.get_subcommands();
    if (!chosen.empty()) {
        result.command = chosen.front()->get_name();
    }
    return result;
}

void validate_command_line(CommandLine& cl, const Environment& environment, Console& console) {
    if (!cl.command) {
        throw InputError("A command has to be specified! See help (-h / --help)");
    }
    const std::string& command = *cl.command;
    if (cl.region) {
        std::erase(*cl.region, '"');
    }
    if (cl.pic && cl.ftdi) {
        throw InputError("Cannot force both ftdi and pic mode!");
    }
    if (cl.pic && cl.reset) {
        throw InputError("Cannot use Espressif reset in pic mode!");
    }
    if (command == "flash" && !cl.tar && (!cl.file || !cl.partition)) {
        throw InputError(
            "You must either specifiy the tar[.gz] file or both the file and partition to flash");
    }
    if (command != "list" && !cl.port) {
        cl.port = environment("ESPPORT");
        if (!cl.port) {
            throw InputError("The port must be specified when using " + command);
        }
    }
    if (cl.speed && !is_usable_speed(*cl.speed)) {
        throw InputError(fmt::format("Invalid speed {}: the module's UART runs at {} to {} baud",
                                     *cl.speed, MIN_SPEED, MAX_SPEED));
    }
    if (command != "list" && !cl.speed) {
        std::optional<std::string> text = environment("ESPBAUD");
        std::optional<std::uint32_t> speed = text ? parse_environment_speed(*text) : std::nullopt;
        if (speed && !is_usable_speed(*speed)) {
            // Like a value that is no number, but a number that looks meant deserves a word.
            console.eprint(fmt::format("ESPBAUD={} is not a usable speed ({} to {} baud); using {}",
                                       *speed, MIN_SPEED, MAX_SPEED, FAST_BAUD_RATE));
            speed.reset();
        }
        cl.speed = speed.value_or(FAST_BAUD_RATE);
    }
    if (has_backup_and_restore(command) && cl.backup && cl.restore) {
        throw InputError("Cannot backup and restore at the same time");
    }
    if (command == "lpwan" && cl.region && !check_lora_region(*cl.region)) {
        throw InputError("Invalid LoRa region " + *cl.region +
                         " must be one of:" + lora_region_list());
    }
    if (command == "copy") {
        const std::string names = " " + PARTITIONS().names(" ");
        if (!cl.partition) {
            throw InputError("partition must be one of:" + names);
        }
        if (!check_partition(*cl.partition)) {
            throw InputError("Invalid partition " + *cl.partition + " must be one of:" + names);
        }
    }
}

std::variant<CommandLine, ParserExit> process_arguments(std::span<const std::string> args,
                                                        const Environment& environment,
                                                        Console& console,
                                                        std::istream& standard_input) {
    auto parsed = parse_command_line(args, console);
    if (auto* command_line = std::get_if<CommandLine>(&parsed)) {
        validate_command_line(*command_line, environment, console);
        load_secret_files(*command_line, standard_input);
    }
    return parsed;
}

std::vector<std::string> registered_commands() {
    CommandLine unused;
    Parser parser(unused);
    std::vector<std::string> names;
    for (const CLI::App* sub : parser.app().get_subcommands({})) {
        names.push_back(sub->get_name());
    }
    return names;
}

}  // namespace updater

// The checks of a parsed command line and what they fill in from the environment.
#include "cli/command_line_checks.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "cli/cli11_binder.h"
#include "common/errors.h"
#include "common/follow_up.h"
#include "engine/command_registry.h"
#include "engine/secret_files.h"
#include "programmer/device_programmer.h"

namespace updater {
namespace {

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

void validate_command_line(CommandLine& cl, const Environment& environment, Console& console) {
    if (cl.command == nullptr) {
        throw InputError("A command has to be specified! See help (-h / --help)");
    }
    const CommandEntry& command = *cl.command;
    if (cl.pic && cl.ftdi) {
        throw InputError("Cannot force both ftdi and pic mode!");
    }
    if (cl.pic && cl.reset) {
        throw InputError("Cannot use Espressif reset in pic mode!");
    }
    if (command.check_early) {
        command.check_early(cl.options);
    }
    // Several ports (or --all-ports) are the runner's to settle; ESPPORT stands in for one.
    if (command.facts.needs_device && !cl.port && cl.ports.empty() && !cl.all_ports) {
        cl.port = environment("ESPPORT");
        cl.port_from_environment = cl.port.has_value();
        if (!cl.port) {
            throw WithFollowUp<InputError>(
                "Give it with -p PORT before the command, or set the environment variable "
                "ESPPORT to it; `updater list` shows the ports of this computer.",
                "The port must be specified when using " + command.name);
        }
    }
    if (cl.speed && !is_usable_speed(*cl.speed)) {
        throw InputError(fmt::format("Invalid speed {}: the module's UART runs at {} to {} baud",
                                     *cl.speed, MIN_SPEED, MAX_SPEED));
    }
    if (command.facts.needs_device && !cl.speed && !cl.speed_auto) {
        std::optional<std::string> text = environment("ESPBAUD");
        std::optional<std::uint32_t> speed = text ? parse_environment_speed(*text) : std::nullopt;
        // A command that ends before connecting (exit under --ftdi) prints nothing at all.
        const bool ends_before_connecting = cl.ftdi && command.facts.nothing_to_do_in_ftdi_mode;
        if (speed && !is_usable_speed(*speed)) {
            // Like a value that is no number, but a number that looks meant deserves a word.
            if (!ends_before_connecting) {
                console.eprint(
                    fmt::format("ESPBAUD={} is not a usable speed ({} to {} baud); using {}",
                                *speed, MIN_SPEED, MAX_SPEED, FAST_BAUD_RATE));
            }
            speed.reset();
        }
        cl.speed = speed.value_or(FAST_BAUD_RATE);
    }
    if (command.check) {
        command.check(cl.options);
    }
}

void complete_command_line(CommandLine& command_line, const Environment& environment,
                           Console& console, std::istream& standard_input) {
    validate_command_line(command_line, environment, console);
    const CommandEntry& command = *command_line.command;
    if (command.secrets) {
        load_secret_files(command.secrets(command_line.options), standard_input);
    }
}

}  // namespace updater

#include "cli/arguments.h"

#include <algorithm>
#include <any>
#include <cctype>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "engine/command_registry.h"
#include "engine/many_ports.h"

namespace updater {
namespace {

constexpr const char* kProgramName = "updater";
constexpr const char* kDescription =
    "Update your Vorlix device with the specified firmware image file\n"
    "\n"
    "For more details please see https://docs.vorlix.example/updater";

// The arguments an "argument(s) not expected" error names: the words after its last ": ".
std::vector<std::string> unexpected_arguments(const CLI::ParseError& error) {
    // Only CLI11's ExtrasError lists leftover words in its message, so other parse errors give an
    // empty list, which callers read as "nothing unexpected".
    if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) {
        return {};
    }
    const std::string text = error.what();
    const std::size_t colon = text.rfind(": ");
    std::vector<std::string> words;
    std::string word;
    for (char c : colon == std::string::npos ? std::string() : text.substr(colon + 2)) {
        if (c == ' ') {
            if (!word.empty()) {
                words.push_back(std::move(word));
            }
            // A moved-from string has an unspecified value, so it is cleared explicitly before the
            // next word is collected. Runs of spaces add no empty words.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

// True when one of `unexpected` stands before the command `name` on the command line: it was
// meant as a global option, and the command is not to blame.
bool before_command(std::span<const std::string> args, const std::string& name,
                    const std::vector<std::string>& unexpected) {
    // The scan stops at whichever comes first. With `--foo` unexpected, `--foo list` gives true
    // and `list --foo` gives false. An empty `unexpected` can never give true, and
    // parse_command_line relies on that when it takes the first element.
    for (const std::string& arg : args) {
        if (arg == name) {
            return false;
        }
        if (std::find(unexpected.begin(), unexpected.end(), arg) != unexpected.end()) {
            return true;
        }
    }
    return false;
}

// Levenshtein distance with a single row: after round i, row[j] is the cost of turning the first i
// letters of `a` into the first j of `b`. For "lst" and "list" the row starts as 0 1 2 3 4,
// becomes 1 0 1 2 3, then 2 1 1 1 2, and ends with 1 in its last cell, the one inserted letter.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous round's value for column j - 1, which the single row has already
        // overwritten by the time column j needs it for a match or a substitution.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The listed command closest to a word that is none (a typing slip: at most two letters off,
// fewer than the word has), or nothing.
std::optional<std::string> closest_command(const std::string& word) {
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const CommandEntry& entry : command_registry()) {
        if (entry.help.empty()) {
            continue;  // a hidden command stays hidden
        }
        const std::size_t distance = edit_distance(word, entry.name);
        // The strict comparison keeps the earlier registry entry on a tie. Requiring less than the
        // word's own length stops a two-letter word from matching a name with which it shares no
        // letter.
        if (distance < best_distance && distance < word.size()) {
            best = entry.name;
            best_distance = distance;
        }
    }
    return best;
}

// The parser, built afresh on every run: the global options write straight into the record,
// each command's options into a value of that command's own type, one per registry entry.
class Parser {
  public:
    explicit Parser(CommandLine& result) : result_(result), app_(kDescription, kProgramName) {
        app_.require_subcommand(0, 1);
        // A repeated option keeps its last value.
        app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        add_global_options();
        // After the original global options, with this tool's own additions.
        app_.set_version_flag("--version", UPDATER_VERSION, "show the program's version and exit");
        add_commands();
    }

    CLI::App& app() { return app_; }

    // The names of the optional booleans of every command.
    std::span<const std::string> optional_booleans() const { return optional_booleans_; }

    // After a parse: the ports -p named, the chosen command's entry and its options go into the
    // record.
    void take_chosen_command() {
        for (const std::string& value : port_values_) {
            for (std::string& port : ports_of_value(value)) {
                result_.ports.push_back(std::move(port));
            }
        }
        if (result_.ports.size() == 1) {
            result_.port = result_.ports.front();
        }
        auto chosen = app_.get_subcommands();
        if (chosen.empty()) {
            return;
        }
        const CommandEntry* entry = find_command(chosen.front()->get_name());
        result_.command = entry;
        result_.options = std::move(options_[entry - command_registry().data()]);
    }

  private:
    void add_global_options() {
        CommandLine& r = result_;
        Cli11OptionBinder b(app_, optional_booleans_);
        b.flag("-v,--verbose", r.verbose, "show verbose output from esptool");
        b.flag("-d,--debug", r.debug, "show debuggin output from Tamsel");
        b.flag("-q,--quiet", r.quiet, "suppress success messages");
        b.texts("-p,--port", port_values_, "the serial port to use");
        b.integer_or_word("-s,--speed", r.speed, "auto", r.speed_auto,
                          "baudrate; auto: the fastest that proves itself on this port");
        b.flag("-c,--continuation", r.continuation, "continue previous connection");
        b.flag("-x,--noexit", r.noexit, "do not exit firmware update mode");
        b.flag("--ftdi", r.ftdi, "force running in ftdi mode");
        b.flag("--pic", r.pic, "force running in pic mode");
        b.flag("-r,--reset", r.reset, "use Espressif reset mode");
        b.flag("--json", r.json, "write machine-readable events (JSON lines) to stdout");
        b.flag("--all-ports", r.all_ports,
               "run on every port `list` shows whose USB identity --match selects (to run on "
               "several named modules at once, give -p more than once or a comma-separated "
               "list)");
        b.texts("--match", r.match,
                "with --all-ports: the USB identity VID:PID (hexadecimal) of the ports to use; "
                "repeatable");
        b.integer("--jobs", r.jobs,
                  "with several ports (-p more than once, a comma-separated -p list, or "
                  "--all-ports): how many modules to work on at the same time (default: all)");
        b.text("--record", r.record,
               "append one JSON line per module and run to this file (a production log)");
    }

    void add_commands() {
        // Every value exists before any is bound: the options' callbacks hold references into
        // them.
        for (const CommandEntry& entry : command_registry()) {
            options_.push_back(entry.make_options());
        }
        std::size_t index = 0;
        for (const CommandEntry& entry : command_registry()) {
            CLI::App& command = *app_.add_subcommand(entry.name, entry.help);
            if (entry.bind) {
                Cli11OptionBinder binder(command, optional_booleans_);
                entry.bind(binder, options_[index]);
            }
            ++index;
        }
    }

    CommandLine& result_;
    CLI::App app_;
    std::vector<std::string> optional_booleans_;
    std::vector<std::any> options_;         // one per registry entry, in its order
    std::vector<std::string> port_values_;  // every -p value as given
};

}  // namespace

namespace {

// "--json=VALUE" as the parser reads a flag's value.
bool flag_value_is_true(const std::string& value) {
    try {
        return CLI::detail::to_flag_value(value) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool json_requested(std::span<const std::string> args) {
    for (const GlobalArgument& option : read_global_arguments(args).options) {
        if (option.name == "--json") {
            return !option.value || flag_value_is_true(*option.value);
        }
    }
    return false;
}

GlobalArguments read_global_arguments(std::span<const std::string> args) {
    CommandLine unused;
    Parser parser(unused);
    const CLI::App& app = parser.app();
    GlobalArguments read;
    const auto add = [&](const std::string& name, const CLI::Option* option) {
        GlobalArgument argument;
        argument.name = name;
        if (option != nullptr) {
            const auto& shorts = option->get_snames();
            const auto& longs = option->get_lnames();
            argument.long_name = longs.empty() ? std::string() : "--" + longs.front();
            argument.name = shorts.empty() ? argument.long_name : "-" + shorts.front();
            argument.takes_value = option->get_items_expected_max() > 0;
        }
        read.options.push_back(std::move(argument));
        return &read.options.back();
    };
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--" || arg.size() < 2 || arg[0] != '-' ||
            (arg[1] != '-' && !CLI::detail::valid_first_char(arg[1]))) {
            break;  // the command, or what stands in its place
        }
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            GlobalArgument* argument = add(name, app.get_option_no_throw(name));
            if (equals != std::string::npos) {
                argument->value = arg.substr(equals + 1);
            } else if (argument->takes_value && i + 1 < args.size()) {
                argument->value = args[++i];
            }
            continue;
        }
        // A cluster of short options: flags, then at most one option whose value is the rest
        // of the argument or, when nothing is left, the next argument.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            const std::string name = std::string("-") + arg[at];
            GlobalArgument* argument = add(name, app.get_option_no_throw(name));
            if (argument->takes_value) {
                if (at + 1 < arg.size()) {
                    argument->value = arg.substr(at + 1);
                } else if (i + 1 < args.size()) {
                    argument->value = args[++i];
                }
                break;
            }
        }
    }
    read.command = i;
    return read;
}

std::variant<CommandLine, ParserExit> parse_command_line(std::span<const std::string> args,
                                                         Console& console) {
    CommandLine result;
    Parser parser(result);
    CLI::App& app = parser.app();
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // CLI11 reports help and version requests as exceptions that derive from ParseError, so their
    // handlers have to come before the general one, or they would be treated as usage errors.
    try {
        app.parse(reversed);
        reject_empty_booleans(args, parser.optional_booleans());
    } catch (const CLI::CallForHelp&) {
        // -h before the command asks for the program's help, whatever command follows it.
        if (app.get_help_ptr()->count() > 0) {
            console.print(
                app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal));
        } else {
            // CLI11's help() passes the request on to the parsed subcommand, so `-h` after a
            // command shows that command's help. The branch above calls the formatter directly to
            // avoid exactly that.
            console.print(app.help());
        }
        return ParserExit{0, {}, {}};
    } catch (const CLI::CallForVersion&) {
        console.println(fmt::format("{} {}", kProgramName, UPDATER_VERSION));
        return ParserExit{0, {}, {}};
    } catch (const CLI::ParseError& e) {
        // Usage of the command being parsed when the error came (or of the program), then the
        // error line.
        const CLI::App* where = &app;
        std::string name = kProgramName;
        auto parsed = app.get_subcommands();
        const std::vector<std::string> unexpected = unexpected_arguments(e);
        std::string what = e.what();
        // Three cases follow: a stray option before the command keeps the program's usage and gets
        // a reworded message, an error with a command parsed shows that command's usage, and an
        // error without one shows the program's usage with CLI11's text.
        if (!parsed.empty() && before_command(args, parsed.front()->get_name(), unexpected)) {
            // An option before the command that is no global option: the program's usage.
            what = fmt::format(
                "{} is not a global option (global options come before the "
                "command; see {} --help)",
                unexpected.front(), kProgramName);
        } else if (!parsed.empty()) {
            where = parsed.front();
            name += " " + where->get_name();
        }
        std::string usage = CLI::Formatter().make_usage(where, name);
        while (!usage.empty() && usage.back() == '\n') {
            usage.pop_back();
        }
        console.eprint(usage);
        const std::string error = fmt::format("{}: error: {}", kProgramName, what);
        console.eprint(error);
        // A suggestion makes sense only when no command was recognised and the first leftover word
        // is not an option: `lst` can lead to `list`, `--lst` cannot.
        if (parsed.empty() && !unexpected.empty() && !unexpected.front().starts_with("-")) {
            if (auto command = closest_command(unexpected.front())) {
                console.eprint(fmt::format("Did you mean the command {}?", *command));
            }
        }
        return ParserExit{2, error, parsed.empty() ? std::string() : where->get_name()};
    }
    // Runs only after a successful parse; until then the record has no ports, command or command
    // options.
    parser.take_chosen_command();
    return result;
}

std::variant<CommandLine, ParserExit> process_arguments(std::span<const std::string> args,
                                                        const Environment& environment,
                                                        Console& console,
                                                        std::istream& standard_input) {
    auto parsed = parse_command_line(args, console);
    // The pointer refers into `parsed`, so the completion changes the value that is returned. A
    // ParserExit passes through untouched, with no checks and no secrets read.
    if (auto* command_line = std::get_if<CommandLine>(&parsed)) {
        complete_command_line(*command_line, environment, console, standard_input);
    }
    return parsed;
}

namespace {

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

OptionDescription describe_option(const CLI::Option& option) {
    OptionDescription described;
    for (const std::string& name : option.get_snames()) {
        described.names.push_back("-" + name);
    }
    for (const std::string& name : option.get_lnames()) {
        described.names.push_back("--" + name);
    }
    // An explicitly set placeholder wins. Otherwise an option that takes a value derives one from
    // its first long name: `port` gives "PORT", a name ending in "-file" gives "FILE". Flags
    // expect no value, so theirs stays empty.
    if (!option.get_option_text().empty()) {
        described.value = option.get_option_text();
    } else if (option.get_expected_max() > 0 && !option.get_lnames().empty()) {
        const std::string& name = option.get_lnames().front();
        described.value = name.ends_with("-file") ? "FILE" : upper(name);
    }
    described.help = option.get_description();
    return described;
}

}  // namespace

CommandLineDescription describe_command_line() {
    // Exists only to give the parser something to bind to. Nothing is parsed here, and it must be
    // declared before the parser that refers to it.
    CommandLine unused;
    Parser parser(unused);
    CLI::App& app = parser.app();
    CommandLineDescription described;
    described.description = app.get_description();
    for (const CLI::Option* option : app.get_options()) {
        described.global_options.push_back(describe_option(*option));
    }
    // The empty filter makes CLI11 return every registered subcommand; the call without an
    // argument would return only parsed ones, and here there are none.
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_group().empty()) {
            continue;  // accepted, but not offered
        }
        CommandDescription entry{command->get_name(), command->get_description(), {}};
        for (const CLI::Option* option : command->get_options()) {
            if (option != command->get_help_ptr()) {
                entry.options.push_back(describe_option(*option));
            }
        }
        described.commands.push_back(std::move(entry));
    }
    return described;
}

std::vector<std::string> registered_commands() {
    CommandLine unused;
    Parser parser(unused);
    std::vector<std::string> names;
    // Unlike describe_command_line, this keeps commands with an empty group, so hidden names are
    // included.
    for (const CLI::App* sub : parser.app().get_subcommands({})) {
        names.push_back(sub->get_name());
    }
    return names;
}

}  // namespace updater

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/arguments.h"
#include "common/errors.h"
#include "engine/command_registry.h"
#include "engine/commands/backup_commands.h"
#include "engine/commands/device_commands.h"
#include "engine/commands/flash_commands.h"
#include "engine/commands/settings_commands.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

using ::testing::HasSubstr;
using ::testing::Not;
using updater::CommandLine;
using updater::Console;
using updater::CopyArgs;
using updater::Environment;
using updater::FlashOptions;
using updater::LpwanOptions;
using updater::ParserExit;
using updater::QuoxelArgs;
using updater::WriteArgs;

namespace {

// The returned function owns a copy of the map. A name that is missing gives nullopt, while one
// set to "" gives an empty string, and the ESPPORT test depends on that difference.
Environment fixed_environment(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

// Either command_line is filled or status is set, never both. A test that expects success has to
// check command_line before it reads through it.
struct Parsed {
    std::optional<CommandLine> command_line;
    int status = -1;  // the parser's own end, when it ended the run
    std::string out, err;
};

// The environment is empty unless a test passes one, so an ESPPORT or ESPBAUD set on the machine
// running the tests cannot change a result.
Parsed process(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::ostringstream out, err;
    Console console(out, err);
    Parsed result;
    auto parsed = updater::process_arguments(args, fixed_environment(std::move(env)), console);
    if (auto* cl = std::get_if<CommandLine>(&parsed)) {
        result.command_line = *cl;
    } else {
        result.status = std::get<ParserExit>(parsed).status;
    }
    // Copied for both outcomes, because an accepted command line can still come with a note, such
    // as the one for an unusable ESPBAUD.
    result.out = out.str();
    result.err = err.str();
    return result;
}

}  // namespace

TEST(Str2bool, ReadsTheAcceptedWordsInAnyCaseAndRejectsTheRest) {
    for (const char* text : {"yes", "TRUE", "t", "Y", "1"}) {
        EXPECT_TRUE(updater::str2bool(text)) << text;
    }
    for (const char* text : {"no", "False", "F", "n", "0"}) {
        EXPECT_FALSE(updater::str2bool(text)) << text;
    }
    // " yes" is here because blanks are not trimmed from a boolean, although they are from
    // ESPBAUD.
    for (const char* text : {"maybe", "", "2", "on", " yes"}) {
        try {
            updater::str2bool(text);
            // Marks the failure and goes on, so one run reports every word that was wrongly
            // accepted.
            ADD_FAILURE() << "accepted " << text;
        } catch (const updater::InputError& e) {
            EXPECT_STREQ(e.what(), "Boolean value expected [yes, true, 1 or no, false, 0]");
        }
    }
}

TEST(Arguments, OptionalBooleansAreAbsentTrueAloneOrReadByStr2bool) {
    auto plain = process({"-p", "x", "quoxel"});
    // Absent has to stay apart from false, so that a setting the user did not mention can be told
    // from one turned off.
    EXPECT_FALSE(plain.command_line->options_as<QuoxelArgs>().values.auto_start.has_value());

    // The value is optional, and the next argument is an option, so --auto_start must stand alone
    // as true and leave --token its own value.
    auto alone = process({"-p", "x", "quoxel", "--auto_start", "--token", "abc"});
    // Comparing the optional itself with true also fails cleanly when it is empty.
    EXPECT_EQ(alone.command_line->options_as<QuoxelArgs>().values.auto_start, true);
    EXPECT_EQ(alone.command_line->options_as<QuoxelArgs>().values.token, "abc");

    auto no = process({"-p", "x", "quoxel", "--lte_reset", "No"});
    EXPECT_EQ(no.command_line->options_as<QuoxelArgs>().values.lte_reset, false);

    auto attached = process({"-p", "x", "quoxel", "--auto_start=no"});
    EXPECT_EQ(attached.command_line->options_as<QuoxelArgs>().values.auto_start, false);

    // An empty value is no boolean, however it is attached.
    for (std::vector<std::string> args : {
             // The value is given once as a separate empty argument and twice after an equals
             // sign, the last time behind another option. None may fall back to the meaning of the
             // bare option.
             std::vector<std::string>{"-p", "x", "quoxel", "--auto_start", ""},
             std::vector<std::string>{"-p", "x", "quoxel", "--auto_start="},
             std::vector<std::string>{"-p", "x", "quoxel", "--token", "t", "--lte_reset="},
         }) {
        auto empty = process(args);
        // str2bool throws InputError when called directly, but during parsing the same message
        // ends the run as a parser error with status 2.
        EXPECT_EQ(empty.status, 2) << args.back();
        EXPECT_NE(empty.err.find("Boolean value expected"), std::string::npos) << empty.err;
    }
}

TEST(Arguments, SpeedsAndAddressesOutOfRangeAreNamed) {
    // Speeds no UART runs at never reach the module.
    for (const char* speed : {"0", "1", "299", "5000001"}) {
        try {
            // The range is checked after parsing, so a bad speed is thrown as an InputError
            // instead of returning status 2 like the malformed numbers below.
            process({"-p", "x", "-s", speed, "wmac"});
            ADD_FAILURE() << "accepted " << speed;
        } catch (const updater::InputError& e) {
            EXPECT_EQ(e.what(), "Invalid speed " + std::string(speed) +
                                    ": the module's UART runs at 300 to 5000000 baud");
        }
    }
    // Both ends of the range are allowed; 299 and 5000001 above are their nearest rejected
    // neighbours.
    for (const char* speed : {"300", "5000000"}) {
        EXPECT_EQ(process({"-p", "x", "-s", speed, "wmac"}).command_line->speed, std::stoul(speed));
    }

    // Past 32 bits is "too large"; a malformed value stays "not a decimal integer".
    struct Rejected {
        std::vector<std::string> args;
        std::string error;
    };
    // 4294967296 is 2^32, the first value that does not fit, and leading zeros must not hide that.
    // 4294971392 is 2^32 + 4096, which would become the plausible address 4096 if it were cut to
    // 32 bits.
    const Rejected rejected[] = {
        {{"-p", "x", "-s", "4294967296", "wmac"}, "4294967296 is too large"},
        {{"-p", "x", "-s", "000004294967296", "wmac"}, "is too large"},
        {{"-p", "x", "write", "-a", "4294971392", "--contents", "QQ=="}, "4294971392 is too large"},
        {{"-p", "x", "write", "-a", "0x1000", "--contents", "QQ=="}, "0x1000 is not a decimal"},
    };
    for (const auto& r : rejected) {
        auto parsed = process(r.args);
        EXPECT_EQ(parsed.status, 2);
        EXPECT_NE(parsed.err.find(r.error), std::string::npos) << parsed.err;
    }
    // The largest 32-bit value is still a valid address, so the limit is exact.
    EXPECT_EQ(process({"-p", "x", "write", "-a", "4294967295"})
                  .command_line->options_as<WriteArgs>()
                  .address,
              4294967295u);

    // ESPBAUD with a number no UART runs at is set aside like a non-number, with a note.
    for (const char* value : {"0", "1", "99999999"}) {
        // The same numbers that are an error with -s only cost a note here, and the run goes on at
        // the default speed.
        auto parsed = process({"-p", "x", "wmac"}, {{"ESPBAUD", value}});
        EXPECT_EQ(parsed.command_line->speed, 921600u) << value;
        EXPECT_EQ(parsed.err, "ESPBAUD=" + std::to_string(std::stoul(value)) +
                                  " is not a usable speed (300 to 5000000 baud); using 921600\n");
    }
    // A word that is no number at all also falls back to the default, but without a note.
    EXPECT_EQ(process({"-p", "x", "wmac"}, {{"ESPBAUD", "fast"}}).err, "");
}

TEST(Arguments, HelpBeforeTheCommandIsTheProgramsHelpAndVersionIsShown) {
    const std::string program_help = process({"-h"}).out;
    // Stops the test if the help is missing, since the comparisons below would also hold between
    // two empty strings.
    ASSERT_NE(program_help.find("Get list of available COM ports"), std::string::npos);
    for (const char* command : {"wmac", "write_remote", "copy"}) {
        // The command's name must not change the text, so all three outputs are compared with the
        // help shown for -h alone.
        auto parsed = process({"-h", command});
        EXPECT_EQ(parsed.status, 0) << command;
        EXPECT_EQ(parsed.out, program_help) << command;
    }
    // After the command, -h is that command's help.
    auto copy = process({"copy", "-h"});
    EXPECT_EQ(copy.status, 0);
    EXPECT_NE(copy.out, program_help);
    EXPECT_NE(copy.out.find("--restore"), std::string::npos);

    auto version = process({"--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output must match, newline included, but the numbers are left open so that a new
    // release does not break the test.
    EXPECT_TRUE(std::regex_match(version.out, std::regex("updater [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST(Arguments, SecretsComeFromTheFirstLineOfAFileOrStandardInput) {
    const testing_support::TempDir temp("secrets");
    const std::filesystem::path dir = temp.path();
    // Binary mode keeps "\r\n" and "\n" as written on every platform. The stream is a temporary
    // that closes at the end of its statement, so the file is complete before its path is used.
    auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    // Returns the CommandLine directly. If the parser ended the run instead, std::get throws and
    // the test fails, while an InputError passes through to the caller.
    auto run = [](std::vector<std::string> args, const std::string& input) {
        std::ostringstream out, err;
        Console console(out, err);
        std::istringstream standard_input(input);
        auto parsed =
            updater::process_arguments(args, fixed_environment({}), console, standard_input);
        return std::get<CommandLine>(parsed);
    };
    // The blank inside the first line belongs to the secret; only the line ending, "\r" included,
    // is taken off.
    const std::string crlf = file("crlf", "pass word\r\nsecond line\n");
    // There is no newline at the end, so the end of the file has to end the first line too.
    const std::string bare = file("bare", "0123456789ABCDEF0123456789ABCDEF");
    // Exactly at the limit of 4096. The line ending and the text after it do not count towards the
    // length.
    const std::string longest = file("longest", std::string(4096, 'k') + "\nrest");

    auto pwd = [](const CommandLine& cl) { return cl.options_as<updater::WifiArgs>().values.pwd; };
    EXPECT_EQ(pwd(run({"-p", "x", "wifi", "--pwd-file", crlf}, "")), "pass word");
    EXPECT_EQ(pwd(run({"-p", "x", "wifi", "--pwd-file", longest}, "")), std::string(4096, 'k'));
    EXPECT_EQ(run({"-p", "x", "quoxel", "--token-file", "-"}, "tok\nrest")
                  .options_as<QuoxelArgs>()
                  .values.token,
              "tok");
    // Two secrets in one command work as long as only one of them comes from standard input.
    const updater::SigfoxOptions sigfox =
        run({"-p", "x", "sigfox", "--privkey-file", bare, "--pubkey-file", "-"}, "ABCD\n")
            .options_as<updater::SigfoxArgs>()
            .values;
    EXPECT_EQ(sigfox.privkey, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(sigfox.pubkey, "ABCD");
    // The options of old are untouched, and an empty --pwd still clears the field.
    EXPECT_EQ(pwd(run({"-p", "x", "wifi", "--pwd", "p"}, "ignored")), "p");
    // An empty value typed on the command line is a deliberate way to clear the field, so it is
    // accepted where an empty file is refused.
    EXPECT_EQ(pwd(run({"-p", "x", "wifi", "--pwd", ""}, "ignored")), "");

    // An empty secret would blank the field with status 0 (a failing `pass show | updater wifi
    // --pwd-file -`): every way of giving nothing is refused, naming the option and the file.
    const std::string empty = file("empty", "");
    // The second line has text, but it must not stand in for the empty first one.
    const std::string blank_line = file("blank-line", "\r\nsecond line\n");
    // One character over the limit, the counterpart of the longest accepted line above.
    const std::string too_long = file("too-long", std::string(4097, 'k') + "\n");
    // Common ending of the messages for an empty --pwd-file, which point to the option that does
    // clear the field.
    const std::string clear = "; to clear the field, give --pwd \"\"";
    struct Rejected {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    // The messages separate an empty file, an empty first line and a silent standard input,
    // because each has a different cause. The 5000 characters on standard input have no newline,
    // so the limit must also hold when no line end ever comes.
    const Rejected rejected[] = {
        {{"-p", "x", "wifi", "--pwd", "p", "--pwd-file", crlf},
         "",
         "Use either --pwd or --pwd-file, not both"},
        {{"-p", "x", "sigfox", "--pubkey-file", "-", "--privkey-file", "-"},
         "x\n",
         "--pubkey-file and --privkey-file cannot both read standard input"},
        {{"-p", "x", "wifi", "--pwd-file", empty},
         "",
         "--pwd-file " + empty +
             ": the file is empty, so there is no secret (it is the first line)" + clear},
        {{"-p", "x", "wifi", "--pwd-file", blank_line},
         "",
         "--pwd-file " + blank_line +
             ": the first line is empty, so there is no secret (it is the first line)" + clear},
        {{"-p", "x", "wifi", "--pwd-file", "-"},
         "",
         "--pwd-file - (standard input): standard input gave nothing, so there is no secret (it "
         "is the first line)" +
             clear},
        {{"-p", "x", "wifi", "--pwd-file", dir.string()},
         "",
         "--pwd-file " + dir.string() + ": it is a folder, not a file"},
        {{"-p", "x", "quoxel", "--token-file", too_long},
         "",
         "--token-file " + too_long +
             ": the first line is longer than 4096 bytes; the secret is the first line of the "
             "file"},
        {{"-p", "x", "quoxel", "--token-file", "-"},
         std::string(5000, 'z'),
         "--token-file - (standard input): the first line is longer than 4096 bytes; the secret "
         "is the first line of the file"},
    };
    for (const auto& r : rejected) {
        try {
            run(r.args, r.input);
            ADD_FAILURE() << "accepted: " << r.message;
        } catch (const updater::InputError& e) {
            // Compares the full text, so the option, the file name and the hint are all part of
            // what must stay the same.
            EXPECT_EQ(e.what(), r.message);
        }
    }
    // A missing file is the failure every missing input file is, with the option named.
    try {
        run({"-p", "x", "quoxel", "--token-file", (dir / "missing").string()}, "");
        ADD_FAILURE() << "accepted a missing file";
    } catch (const updater::InputError& e) {
        // Handlers are tried in order, so an InputError is caught here and fails the test even if
        // it is also a Failure.
        ADD_FAILURE() << "an input error: " << e.what();
    } catch (const updater::Failure& e) {
        // The system's own wording comes from a helper; only the option, the path and the order of
        // the parts are fixed here.
        EXPECT_EQ(e.what(), "--token-file: Cannot open " + (dir / "missing").string() + ": " +
                                testing_support::missing_file_reason());
    }
}

TEST(Arguments, OptionsAfterTheCommandBelongToIt) {
    // -p after flash is the partition; the port then comes from ESPPORT.
    auto flash =
        process({"flash", "-f", "app.bin", "-p", "factory"}, {{"ESPPORT", "/dev/ttyUSB1"}});
    // The lines below read through the optional, so the test has to stop here if there is no
    // command line.
    ASSERT_TRUE(flash.command_line);
    EXPECT_EQ(flash.command_line->options_as<FlashOptions>().partition, "factory");
    EXPECT_EQ(flash.command_line->port, "/dev/ttyUSB1");

    // -r after copy is restore, before it the reset flag.
    auto copy = process({"-r", "-p", "x", "copy", "-r", "-p", "nvs"});
    ASSERT_TRUE(copy.command_line);
    // Both letters appear twice on this line, and each must reach its own target: the global reset
    // flag and port from before the command, restore from after it.
    EXPECT_TRUE(copy.command_line->reset);
    EXPECT_TRUE(copy.command_line->options_as<CopyArgs>().restore);
    EXPECT_EQ(copy.command_line->port, "x");

    // A global option after the command is not the command's.
    EXPECT_EQ(process({"-p", "x", "wmac", "-d"}).status, 2);
}

TEST(Arguments, SpeedComesFromTheOptionThenEspbaudThenTheDefault) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::uint32_t speed;
    };
    // Blanks and a newline around ESPBAUD are trimmed. 0x1c200 is 115200 in hexadecimal, yet it
    // counts as no number and gives the default. In the last case both sources are valid and -s
    // wins.
    std::vector<Case> cases = {
        {{"-p", "x", "wmac"}, {}, 921600},
        {{"-p", "x", "wmac"}, {{"ESPBAUD", " 115200\n"}}, 115200},
        {{"-p", "x", "wmac"}, {{"ESPBAUD", "fast"}}, 921600},
        {{"-p", "x", "wmac"}, {{"ESPBAUD", "0x1c200"}}, 921600},
        {{"-p", "x", "-s", "230400", "wmac"}, {{"ESPBAUD", "115200"}}, 230400},
    };
    for (const auto& c : cases) {
        auto parsed = process(c.args, c.env);
        ASSERT_TRUE(parsed.command_line);
        EXPECT_EQ(parsed.command_line->speed, c.speed);
    }
    // list looks at neither variable.
    auto list = process({"list"}, {{"ESPPORT", "x"}, {"ESPBAUD", "1"}});
    // Both stay empty instead of taking a default. The value 1 for ESPBAUD would draw a note from
    // a command that uses it.
    EXPECT_FALSE(list.command_line->port.has_value());
    EXPECT_FALSE(list.command_line->speed.has_value());
    // An empty ESPPORT is taken as it is.
    EXPECT_EQ(process({"wmac"}, {{"ESPPORT", ""}}).command_line->port, "");
}

TEST(Arguments, RegionLosesItsDoubleQuotesBeforeItIsChecked) {
    // The escaped quotes are part of the argument, as when a shell passes them on. With them still
    // in place the name would not match a region.
    auto quoted = process({"-p", "x", "lpwan", "--region", "\"EU868\""});
    ASSERT_TRUE(quoted.command_line);
    EXPECT_EQ(quoted.command_line->options_as<LpwanOptions>().region, "EU868");
    // A single quote mark in the middle goes too, so the rule removes every one and not just a
    // surrounding pair.
    EXPECT_EQ(process({"-p", "x", "lpwan", "--region", "IN\"865"})
                  .command_line->options_as<LpwanOptions>()
                  .region,
              "IN865");
}

TEST(Arguments, ChecksRunInOrderAndTheFirstFailureWins) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several of these lines break more than one rule, so the message shows which check ran first.
    // The flash line, for example, lacks both a partition and a port, and the missing port must
    // not be what is reported.
    std::vector<Case> cases = {
        // The flash rule comes before the port rule.
        {{"flash", "-f", "a.bin"},
         "You must either specifiy the tar[.gz] file or both the file and partition to flash"},
        // Both modes are rejected even for list; the mode rule comes before the reset rule.
        {{"--pic", "--ftdi", "-r", "list"}, "Cannot force both ftdi and pic mode!"},
        // backup+restore before the missing partition.
        {{"-p", "x", "copy", "-b", "-r"}, "Cannot backup and restore at the same time"},
        {{"wmac"}, "The port must be specified when using wmac"},
        {{"-p", "x", "copy", "-p", "foo"},
         "Invalid partition foo must be one of: secureboot bootloader partitions nvs factory "
         "otadata ota_0 fs config fs1 all"},
    };
    for (const auto& c : cases) {
        try {
            // No environment is passed, so the port cannot come from ESPPORT and the wmac case
            // really has none.
            process(c.args);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const updater::InputError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Accepted combinations.
    EXPECT_TRUE(process({"-p", "x", "--ftdi", "-r", "wmac"}).command_line);
    // With a package given, -f needs no partition, unlike in the first rejected case.
    EXPECT_TRUE(process({"-p", "x", "flash", "-t", "pkg.tar", "-f", "app.bin"}).command_line);
    // "all" is not a single partition but is in the list of accepted names.
    EXPECT_TRUE(process({"-p", "x", "copy", "-p", "all"}).command_line);
}

TEST(Arguments, EveryRegisteredCommandHasExactlyOneRegistryEntry) {
    std::vector<std::string> table;
    for (const auto& entry : updater::command_registry()) {
        table.push_back(entry.name);
    }
    std::vector<std::string> registered = updater::registered_commands();
    EXPECT_EQ(registered.size(), 20u);
    std::sort(table.begin(), table.end());
    std::sort(registered.begin(), registered.end());
    EXPECT_EQ(registered, table);
}

// What the parser's help and error lines say about what the user typed.
TEST(Arguments, HelpAndParserErrorsPointAtTheRightThing) {
    // Integer options show their type once.
    for (const auto& args : {std::vector<std::string>{"-h"}, {"write", "-h"}}) {
        const std::string help = process(args).out;
        EXPECT_TRUE(
            std::regex_search(help, std::regex("(-s,--speed INT\\|auto|-a,--address INT)  ")))
            << help;
        EXPECT_THAT(help, Not(HasSubstr("INT:INT")));
    }

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        // A command name with a slip gets the close one.
        {{"wmc"},
         "Usage: updater [OPTIONS] [SUBCOMMAND]\n"
         "updater: error: The following argument was not expected: wmc\n"
         "Did you mean the command wmac?\n"},
        {{"erase-all"},
         "Usage: updater [OPTIONS] [SUBCOMMAND]\n"
         "updater: error: The following argument was not expected: erase-all\n"
         "Did you mean the command erase_all?\n"},
        // Nothing close: no guess.
        {{"frobnicate"},
         "Usage: updater [OPTIONS] [SUBCOMMAND]\n"
         "updater: error: The following argument was not expected: frobnicate\n"},
        // An unknown option before the command is no fault of the command.
        {{"--bogus", "wmac"},
         "Usage: updater [OPTIONS] [SUBCOMMAND]\n"
         "updater: error: --bogus is not a global option (global options come before the "
         "command; see updater --help)\n"},
        // After the command it is the command's.
        {{"wmac", "--bogus"},
         "Usage: updater wmac [OPTIONS]\n"
         "updater: error: The following argument was not expected: --bogus\n"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = process(c.args);
        EXPECT_EQ(parsed.status, 2) << c.args.front();
        EXPECT_EQ(parsed.err, c.err);
    }

    // exit under --ftdi ends before connecting and prints nothing, ESPBAUD or not.
    const Parsed exit = process({"--ftdi", "-p", "x", "exit"}, {{"ESPBAUD", "1"}});
    ASSERT_TRUE(exit.command_line);
    EXPECT_EQ(exit.err, "");
    EXPECT_NE(process({"-p", "x", "exit"}, {{"ESPBAUD", "1"}}).err, "");
}

TEST(Arguments, SpeedIsANumberOrAutoAndESPBAUDKeepsItsRule) {
    const auto automatic = process({"-p", "COM3", "-s", "auto", "wmac"}, {{"ESPBAUD", "460800"}});
    ASSERT_TRUE(automatic.command_line);
    EXPECT_TRUE(automatic.command_line->speed_auto);
    EXPECT_FALSE(automatic.command_line->speed) << "set from the port's ladder when it is known";
    // The last -s counts.
    const auto number = process({"-p", "COM3", "-s", "auto", "-s", "460800", "wmac"});
    ASSERT_TRUE(number.command_line);
    EXPECT_FALSE(number.command_line->speed_auto);
    EXPECT_EQ(number.command_line->speed, 460800u);
    // ESPBAUD=auto is a word, so 921600, silently.
    const auto from_env = process({"-p", "COM3", "wmac"}, {{"ESPBAUD", "auto"}});
    ASSERT_TRUE(from_env.command_line);
    EXPECT_FALSE(from_env.command_line->speed_auto);
    EXPECT_EQ(from_env.command_line->speed, 921600u);
    EXPECT_EQ(from_env.err, "");
    const auto word = process({"-p", "COM3", "-s", "fast", "wmac"});
    EXPECT_EQ(word.status, 2);
    EXPECT_THAT(word.err, HasSubstr("Value fast is not a decimal integer nor auto"));
}

TEST(JsonEvents, JsonIsAGlobalOptionOnly) {
    struct Case {
        std::vector<std::string> args;
        bool json;
    };
    const std::vector<Case> cases = {
        {{"--json", "wmac"}, true},
        {{"-q", "-s", "115200", "--json", "--ftdi", "wmac"}, true},
        {{"--port=/dev/x", "--json"}, true},
        {{"wmac", "--json"}, false},        // after the command: not the global option
        {{"-p", "--json", "wmac"}, false},  // the value of -p
        {{"--speed", "--json", "wmac"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::json_requested(c.args), c.json) << testing::PrintToString(c.args);
    }
}

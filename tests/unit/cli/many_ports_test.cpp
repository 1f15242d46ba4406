// Running one command on several modules: the port list of the command line, --all-ports with
// --match, {MAC} and {PORT} in file names, what several ports refuse, the combined exit status,
// the rerun line, whole lines from concurrent modules, the progress lines, and --record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/arguments.h"
#include "cli/module_board.h"
#include "cli/rerun_line.h"
#include "common/errors.h"
#include "engine/json_events.h"
#include "engine/many_ports.h"
#include "engine/run_record.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using updater::CommandLine;

// Returns the records a test put in, in that order and as a copy, so repeated calls see the same
// list. Left empty, it acts as a machine without ports.
class FixedPorts : public updater::PortEnumerator {
  public:
    std::vector<updater::PortRecord> records;
    std::vector<updater::PortRecord> ports() override { return records; }
};

// Parses only: the port checks of choose_ports and check_several_ports are left to the caller.
// When the parser refuses, the test is marked as failed with the parser's own text, and a default
// command line is returned so that the remaining cases still run.
CommandLine parsed(std::vector<std::string> args) {
    std::ostringstream out, err;
    updater::Console console(out, err);
    auto result = updater::parse_command_line(args, console);
    if (std::holds_alternative<updater::ParserExit>(result)) {
        ADD_FAILURE() << "parser refused " << testing::PrintToString(args) << ": " << err.str();
        return {};
    }
    return std::get<CommandLine>(std::move(result));
}

// The input error a call raises, or "" when it raises none.
template <class Call>
std::string input_error_of(Call&& call) {
    // Only InputError is turned into text. Another exception type passes through and fails the
    // test, so a wrong kind of error is not mistaken for a refusal.
    try {
        call();
    } catch (const updater::InputError& e) {
        return e.what();
    }
    return "";
}

TEST(ManyPorts, PortsComeFromRepeatedAndCommaSeparatedOptions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ports;
        std::optional<std::string> port;  // set for exactly one port
    };
    const std::vector<Case> cases = {
        {{"-p", "/dev/ttyUSB0", "wmac"}, {"/dev/ttyUSB0"}, "/dev/ttyUSB0"},
        {{"-p", "COM3,COM4", "wmac"}, {"COM3", "COM4"}, std::nullopt},
        {{"-p", "a", "--port", "b,c", "wmac"}, {"a", "b", "c"}, std::nullopt},
        {{"--port=a,b", "-pc", "wmac"}, {"a", "b", "c"}, std::nullopt},
        // The -p after flash is the partition, never a port.
        {{"-p", "a", "flash", "-f", "x.bin", "-p", "ota_0"}, {"a"}, "a"},
        {{"wmac"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const CommandLine cl = parsed(c.args);
        EXPECT_EQ(cl.ports, c.ports) << testing::PrintToString(c.args);
        EXPECT_EQ(cl.port, c.port) << testing::PrintToString(c.args);
        // several_ports_requested reads the raw words without the parser, so its answer is held
        // against the port count the parser arrived at for the same words.
        EXPECT_EQ(updater::several_ports_requested(c.args), c.ports.size() > 1)
            << testing::PrintToString(c.args);
    }
    // --all-ports counts as several ports although no port is named and none has been looked up
    // yet.
    EXPECT_TRUE(updater::several_ports_requested(
        std::vector<std::string>{"--all-ports", "--match", "0403:6001", "wmac"}));
    // Values of other options are no ports, and nothing after the command is looked at.
    EXPECT_FALSE(updater::several_ports_requested(
        std::vector<std::string>{"--record", "-p", "-p", "a", "cb", "-p", "b"}));
}

TEST(ManyPorts, MatchReadsVidPidInEitherCaseAndRefusesAnythingElse) {
    struct Case {
        std::string text;
        std::optional<std::pair<int, int>> match;
    };
    // Both halves are hexadecimal and may be shorter than four digits: "403:1" gives 0x0403 and
    // 0x0001. A fifth digit is refused rather than cut off, and so is an empty half.
    const std::vector<Case> cases = {
        {"0403:6001", std::pair{0x0403, 0x6001}},
        {"303a:1001", std::pair{0x303A, 0x1001}},
        {"10C4:ea60", std::pair{0x10C4, 0xEA60}},
        {"403:1", std::pair{0x0403, 0x0001}},
        {"0403", std::nullopt},
        {"0403:", std::nullopt},
        {":6001", std::nullopt},
        {"0403:60010", std::nullopt},
        {"04g3:6001", std::nullopt},
        {"0403-6001", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.match) {
            const updater::UsbMatch m = updater::parse_usb_match(c.text);
            EXPECT_EQ(m.vid, c.match->first) << c.text;
            EXPECT_EQ(m.pid, c.match->second) << c.text;
        } else {
            // The call sits in a lambda so that input_error_of can catch what it raises; a text
            // that was accepted would come back as "" and fail the match.
            EXPECT_THAT(input_error_of([&] { updater::parse_usb_match(c.text); }),
                        HasSubstr("Invalid --match"))
                << c.text;
        }
    }
}

TEST(ManyPorts, AllPortsTakesTheListedPortsOfTheMatchedIdentitiesOnly) {
    FixedPorts ports;
    // The list is out of order on purpose for the check below. It also holds a USB device of
    // another identity, a port with no VID:PID at all, and one whose identity is in lower case
    // while the option spells it in upper case.
    ports.records = {
        {"/dev/ttyUSB1", "FT232R", "USB VID:PID=0403:6001 SER=A1 LOCATION=1-1.2"},
        {"/dev/ttyACM0", "modem", "USB VID:PID=1BC7:1201 SER=M LOCATION=1-3"},
        {"/dev/ttyUSB0", "FT232R", "USB VID:PID=0403:6001 SER=A0 LOCATION=1-1.1"},
        {"/dev/ttyS0", "n/a", "PNP0501"},
        {"/dev/ttyUSB2", "CP2102", "USB VID:PID=10c4:ea60 SER=C LOCATION=1-1.3"},
    };
    CommandLine cl =
        parsed({"--all-ports", "--match", "0403:6001", "--match", "10C4:EA60", "wmac"});
    updater::choose_ports(cl, ports);
    // ttyUSB1 is listed before ttyUSB0 but comes out after it, so the result does not follow the
    // enumerator's order.
    EXPECT_EQ(cl.ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"}));
    // The single port stays unset because three ports were chosen; code that reads cl.port must
    // not take the first of several.
    EXPECT_FALSE(cl.port);
    EXPECT_TRUE(updater::several_ports(cl));

    // A filter that leaves nothing is an error that repeats the filter, not a run over zero
    // modules.
    CommandLine none = parsed({"--all-ports", "--match", "303A:1001", "wmac"});
    EXPECT_THAT(input_error_of([&] { updater::choose_ports(none, ports); }),
                HasSubstr("No port matches --match 303A:1001"));
    EXPECT_EQ(updater::usb_location_of(ports.records[0].hwid), "1-1.2");
    // A hardware id without a LOCATION field gives no value, which is different from an empty
    // location.
    EXPECT_EQ(updater::usb_location_of(ports.records[3].hwid), std::nullopt);
}

TEST(ManyPorts, PortChoicesThatCannotWorkAreInputErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // "" for none
    };
    // The last two cases are the accepted side of the limits: --jobs 1 is the smallest allowed
    // number, and a single -p needs nothing else.
    const std::vector<Case> cases = {
        {{"--all-ports", "wmac"}, "--all-ports needs --match"},
        {{"--match", "0403:6001", "-p", "a", "wmac"}, "give --all-ports with it"},
        {{"--all-ports", "--match", "0403:6001", "-p", "a", "wmac"}, "either -p or --all-ports"},
        {{"-p", "a,,b", "wmac"}, "empty port"},
        {{"-p", "a,b", "-p", "a", "wmac"}, "names the port a twice"},
        {{"--jobs", "0", "-p", "a,b", "wmac"}, "--jobs must be at least 1"},
        {{"--jobs", "1", "-p", "a,b", "wmac"}, ""},
        {{"-p", "a", "wmac"}, ""},
    };
    FixedPorts ports;
    // One port does match 0403:6001, so the cases that give this filter are refused for the
    // combination of options and not because nothing was found.
    ports.records = {{"a", "x", "USB VID:PID=0403:6001"}};
    for (const Case& c : cases) {
        // Parsing stands outside input_error_of: these lines have to get through the parser, and
        // the refusal has to come from choose_ports. The command line is not const because
        // choose_ports writes the chosen ports into it.
        CommandLine cl = parsed(c.args);
        const std::string error = input_error_of([&] { updater::choose_ports(cl, ports); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << testing::PrintToString(c.args);
        } else {
            EXPECT_THAT(error, HasSubstr(c.error)) << testing::PrintToString(c.args);
        }
    }
}

// One device under two names (a link and its target, a chain of links, a by-id name and the
// tty) is refused before any port opens, whichever name comes first.
TEST(ManyPorts, TwoNamesOfOneDeviceAreOnePortTwice) {
    testing_support::TempDir dir("updater-two-names");
    const std::string tty = (dir.path() / "ttyUSB0").string();
    const std::string other = (dir.path() / "ttyUSB1").string();
    // Plain empty files are enough here, since the check is about where a name leads and not about
    // what kind of device is there. They have to exist for the links below to lead somewhere.
    std::ofstream(tty) << "";
    std::ofstream(other) << "";
    const std::string by_id = (dir.path() / "usb-Maker_Board_0001-if00-port0").string();
    std::error_code no_links;
    // The error_code form does not throw, so a system that refuses links skips the test instead of
    // failing it. Once this link worked, the next one uses the throwing form.
    std::filesystem::create_symlink(tty, by_id, no_links);
    if (no_links) {
        GTEST_SKIP() << "no symbolic links here: " << no_links.message();
    }
    // Two steps, ttyMOD0 to the by-id name to ttyUSB0: following only one link would miss that it
    // is the same device.
    const std::string chained = (dir.path() / "ttyMOD0").string();
    std::filesystem::create_symlink(by_id, chained);
    // No link at all, only another spelling of the path with a "." in it; comparing the names as
    // text would take it for a second port.
    const std::string dotted = (dir.path() / "." / "ttyUSB0").string();
    struct Case {
        std::vector<std::string> ports;
        std::string error;  // "" for none
    };
    // The message gives both names as the user wrote them and then the path they share. In the
    // third case another port stands between the two names, so comparing neighbours only would not
    // find the pair.
    const std::vector<Case> cases = {
        {{by_id, tty}, by_id + " and " + tty + " are both " + tty},
        {{tty, chained}, tty + " and " + chained + " are both " + tty},
        {{chained, other, by_id}, "are both " + tty},
        {{dotted, tty}, "are both " + tty},
        {{by_id, other}, ""},
        // Names that lead nowhere, or network ports, are compared as they are written.
        {{"rfc2217://localhost:4000", "rfc2217://localhost:4001"}, ""},
        {{dir.path().string() + "/gone0", dir.path().string() + "/gone1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ports));
        std::vector<std::string> args;
        for (const std::string& port : c.ports) {
            args.insert(args.end(), {"-p", port});
        }
        args.push_back("wmac");
        CommandLine cl = parsed(args);
        // An empty enumerator is enough: with -p given, the names themselves decide and no listed
        // port is needed.
        FixedPorts ports;
        const std::string error = input_error_of([&] { updater::choose_ports(cl, ports); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_THAT(error, HasSubstr("-p names one port twice: "));
            EXPECT_THAT(error, HasSubstr(c.error));
        }
    }
}

TEST(ManyPorts, FileNamesTakeTheMacAndAPortSafeForAFileName) {
    // Slashes, backslashes and colons each become one underscore, while dots and letters stay. In
    // "\\.\COM12" the three backslashes are replaced and the dot is kept, which gives "__._COM12".
    EXPECT_EQ(updater::port_for_file_name("/dev/ttyUSB0"), "_dev_ttyUSB0");
    EXPECT_EQ(updater::port_for_file_name("COM3"), "COM3");
    EXPECT_EQ(updater::port_for_file_name("\\\\.\\COM12"), "__._COM12");
    EXPECT_EQ(updater::port_for_file_name("rfc2217://host:4000"), "rfc2217___host_4000");
    struct Case {
        std::string name;
        std::optional<std::string> mac;
        std::string expanded;
    };
    // Placeholders are matched exactly: "{mac}" in lower case and "{MAC" without its closing brace
    // are left as they are, while a placeholder that occurs twice is filled in both times.
    const std::vector<Case> cases = {
        {"{MAC}.cb", "240AC4000001", "240AC4000001.cb"},
        {"line/{MAC}-{PORT}-{MAC}.bin", "240AC4000001",
         "line/240AC4000001-_dev_ttyUSB0-240AC4000001.bin"},
        // Before connecting the MAC is not known: it stays for later.
        {"{PORT}/{MAC}.nvs", std::nullopt, "_dev_ttyUSB0/{MAC}.nvs"},
        {"{mac}{MAC", "240AC4000001", "{mac}{MAC"},
        {"plain.cb", "240AC4000001", "plain.cb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::expand_file_name(c.name, "/dev/ttyUSB0", c.mac), c.expanded) << c.name;
    }
}

TEST(ManyPorts, WhatOneDeviceOwnsIsRefusedOnSeveralPortsBeforeAnyPortIsOpened) {
    struct Case {
        std::vector<std::string> command;
        std::string error;  // "" when several ports may run it
    };
    // A command that appears twice with different texts has two parts of one message checked,
    // first the reason and then the example name. For copy the example carries the partition, so
    // "-p fs" leads to {MAC}-fs.bin.
    const std::vector<Case> cases = {
        {{"wmac"}, ""},
        {{"chip_id"}, ""},
        {{"smac"}, ""},
        {{"exit"}, ""},
        {{"erase_fs"}, ""},
        {{"erase_all"}, ""},
        {{"flash", "-t", "pkg.tar.gz"}, ""},
        {{"flash", "-f", "app.bin", "-p", "ota_0"}, ""},
        {{"wifi", "--ssid", "line", "--pwd", "secret"}, ""},
        {{"lpwan", "--region", "EU868"}, ""},
        {{"quoxel", "--uid", "u"}, ""},
        {{"vorlix", "--fs_type", "LittleFS"}, ""},
        {{"sigfox"}, ""},
        {{"sigfox", "--id", "0A1B2C3D"}, "belong to one device"},
        {{"sigfox", "--pac", "0011223344556677"}, "belong to one device"},
        {{"sigfox", "--privkey-file", "k.txt"}, "belong to one device"},
        {{"write", "-a", "4096", "--contents", "aGVsbG8="}, "give one port"},
        {{"write_remote", "--contents", "aGVsbG8="}, "give one port"},
        {{"cb"}, ""},
        {{"cb", "-f", "{MAC}.cb"}, ""},
        // Without -r, cb backs up.
        {{"cb", "-f", "line.cb"}, "needs its own file"},
        {{"cb", "-r", "-f", "line.cb"}, "restored from its own file"},
        {{"cb", "-r", "-f", "line.cb"}, "(e.g. -f {MAC}.cb)"},
        {{"cb", "-b", "-f", "line.cb"}, "needs its own file"},
        // {PORT} differs per module as {MAC} does.
        {{"cb", "-b", "-f", "{PORT}.cb"}, ""},
        {{"cb", "-r", "-f", "blocks/{PORT}.cb"}, ""},
        {{"copy", "-p", "nvs", "-f", "{PORT}.bin"}, ""},
        {{"cb", "-b", "-f", "-"}, "needs its own file"},
        {{"nvs", "-r", "-f", "one.nvs"}, "restored from its own file"},
        // The example is a name of the command's own kind.
        {{"nvs", "-r", "-f", "one.nvs"}, "(e.g. -f {MAC}.nvs)"},
        {{"nvs", "-f", "n-{MAC}.nvs"}, ""},
        {{"ota", "-f", "one.ota"}, "needs its own file"},
        {{"ota", "-f", "one.ota"}, "(e.g. -f {MAC}.ota)"},
        {{"copy", "-p", "nvs"}, ""},
        {{"copy", "-p", "all", "-f", "all.bin"}, "needs its own file"},
        {{"copy", "-p", "all", "-f", "all.bin"}, "(e.g. -f {MAC}-all.bin)"},
        {{"copy", "-r", "-p", "fs", "-f", "fs.bin"}, "(e.g. -f {MAC}-fs.bin)"},
        {{"copy", "-r", "-p", "fs", "-f", "fs.bin"}, "restored from its own file"},
        {{"copy", "-r", "-p", "fs", "-f", "fs-{MAC}.bin"}, ""},
    };
    for (const Case& c : cases) {
        // The port option goes in front of the command, because a -p behind it belongs to the
        // command: in "-p a,b copy -p nvs" the ports are a and b, and nvs is the partition.
        std::vector<std::string> args = {"-p", "a,b"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const CommandLine cl = parsed(args);
        // Works on the parsed command line alone; choose_ports has not run, and neither a nor b
        // has to exist.
        const std::string error = input_error_of([&] { updater::check_several_ports(cl); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << testing::PrintToString(c.command);
        } else {
            EXPECT_THAT(error, HasSubstr(c.error)) << testing::PrintToString(c.command);
        }
    }
}

TEST(ManyPorts, TheRunEndsWithTheMostSeriousStatus) {
    struct Case {
        std::vector<int> statuses;
        int combined;
    };
    // From most to least serious the order is 130, 2, 1, 0, wherever the status stands in the
    // list: {0, 130, 2} gives 130. With no modules at all the result is 0.
    const std::vector<Case> cases = {
        {{0, 0, 0}, 0},     {{0, 1, 0}, 1},  {{1, 2, 0}, 2}, {{2, 1}, 2},
        {{0, 130, 2}, 130}, {{130, 1}, 130}, {{1, 1}, 1},    {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::combined_status(c.statuses), c.combined)
            << testing::PrintToString(c.statuses);
    }
}

TEST(ManyPorts, TheRerunLineNamesOnlyTheGivenPortsAndQuotesForTheShell) {
    EXPECT_EQ(updater::shell_quote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(updater::shell_quote("my file.cb"), "'my file.cb'");
    // A single quote cannot stand inside single quotes, so the quoted part is closed, the quote is
    // written with a backslash, and a new quoted part is opened: 'it'\''s'.
    EXPECT_EQ(updater::shell_quote("it's"), "'it'\\''s'");
    // Without the two quotes the shell would see no word here, and an option would take the next
    // word as its value.
    EXPECT_EQ(updater::shell_quote(""), "''");
    EXPECT_EQ(updater::shell_quote("{MAC}.cb"), "'{MAC}.cb'");
    // Single quotes keep the shell from replacing the variable, so the program gets the five
    // characters as they were typed.
    EXPECT_EQ(updater::shell_quote("$HOME"), "'$HOME'");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ports;
        std::string line;
    };
    // The ports to run again are written one per -p, after the other global options and directly
    // before the command. --all-ports and --match are left out, since with them the line would
    // pick its ports anew instead of naming those given.
    const std::vector<Case> cases = {
        {{"-p", "/dev/ttyUSB0,/dev/ttyUSB1", "-s", "460800", "flash", "-t", "pkg v2.tar.gz"},
         {"/dev/ttyUSB1"},
         "updater -s 460800 -p /dev/ttyUSB1 flash -t 'pkg v2.tar.gz'"},
        {{"--all-ports", "--match", "0403:6001", "--jobs", "4", "--record", "line.jsonl", "-q",
          "cb", "-b", "-f", "{MAC}.cb"},
         {"/dev/ttyUSB0", "/dev/ttyUSB3"},
         "updater --jobs 4 --record line.jsonl -q -p /dev/ttyUSB0 -p /dev/ttyUSB3 cb -b -f "
         "'{MAC}.cb'"},
        // Every form of the port options goes; the command's own -p stays.
        {{"--port=a,b", "-pc", "--match=0403:6001", "--json", "copy", "-p", "nvs", "-f",
          "{MAC}.nvs"},
         {"b"},
         "updater --json -p b copy -p nvs -f '{MAC}.nvs'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::rerun_command_line(c.args, c.ports), c.line);
    }
}

// The words a POSIX shell makes of a line that shell_quote wrote.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty(), because '' is a word that has no characters and must still be
    // counted.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (in_word) {
                words.push_back(std::move(word));
            }
            // The string may just have been moved from, which leaves its content unspecified;
            // clear() makes it empty for certain before the next word.
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            // Needs the closing quote to be there. The quoted part is appended to the current word
            // and does not end it, so the pieces of 'it'\''s' join into it's.
            const std::size_t close = line.find('\'', i + 1);
            word += line.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == '\\') {
            // Steps over the backslash and takes the next character as it is, whatever it would
            // otherwise mean.
            word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank after it, so the loop has not stored it yet.
    if (in_word) {
        words.push_back(std::move(word));
    }
    return words;
}

// Clusters of short options, values attached or in the next argument: the rerun line keeps
// every other option's meaning and names exactly the given ports, as the parser reads it back.
TEST(ManyPorts, TheRerunLineIsWhatTheParserReadNotTheArgumentsAsSpelled) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> ports;
        std::string line;
    };
    // Expected lines use one spelling per option: the cluster -xqpA,B is taken apart into -x -q,
    // and --speed=460800 becomes -s 460800. Several words of the input can therefore differ from
    // the output although the meaning is the same.
    const std::vector<Case> cases = {
        {{"--ftdi", "-qp", "A,B", "wmac"}, {"B"}, "updater --ftdi -q -p B wmac"},
        {{"-xqpA,B", "wmac"}, {"B"}, "updater -x -q -p B wmac"},
        {{"-qs", "115200", "-p", "A,B", "wmac"}, {"A"}, "updater -q -s 115200 -p A wmac"},
        {{"-qs115200", "--port", "A", "-pB", "chip_id"},
         {"A"},
         "updater -q -s 115200 -p A chip_id"},
        {{"--speed=460800", "--record=r.jsonl", "-p", "A,B", "--json", "cb", "-f", "{PORT}.cb"},
         {"A", "B"},
         "updater -s 460800 --record r.jsonl --json -p A -p B cb -f '{PORT}.cb'"},
        // A value that looks like an option is still the value the option took.
        {{"--record", "-q", "-p", "A,B", "wmac"}, {"B"}, "updater --record -q -p B wmac"},
        {{"--json=false", "-dvp", "A,B", "erase_fs"},
         {"A"},
         "updater --json=false -d -v -p A erase_fs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string line = updater::rerun_command_line(c.args, c.ports);
        EXPECT_EQ(line, c.line);
        std::vector<std::string> words = shell_words(line);
        ASSERT_FALSE(words.empty());
        // The first word is the program name, which the parser does not expect among its
        // arguments.
        words.erase(words.begin());
        // The original words and the words read back from the line go through the same parser.
        // Apart from the ports, which have to be the ones asked for, the options compared below
        // must agree. In the case where --record takes "-q" as its value, this would show if -q
        // had turned into the quiet option.
        const CommandLine before = parsed(c.args);
        const CommandLine again = parsed(words);
        EXPECT_EQ(again.ports, c.ports);
        EXPECT_EQ(again.quiet, before.quiet);
        EXPECT_EQ(again.noexit, before.noexit);
        EXPECT_EQ(again.debug, before.debug);
        EXPECT_EQ(again.verbose, before.verbose);
        EXPECT_EQ(again.ftdi, before.ftdi);
        EXPECT_EQ(again.json, before.json);
        EXPECT_EQ(again.speed, before.speed);
        EXPECT_EQ(again.record, before.record);
        EXPECT_EQ(again.command, before.command);
        // json_requested looks at the raw words, so it has to reach the parser's result on its
        // own, also for --json=false.
        EXPECT_EQ(updater::json_requested(words), before.json);
        EXPECT_EQ(updater::several_ports_requested(words), c.ports.size() > 1);
    }
}

// A -p value that names an existing path is one port, commas and all (udev's by-id names may
// hold them); one that names nothing is a list.
TEST(ManyPorts, APortValueNamingAnExistingPathIsNeverSplit) {
    testing_support::TempDir dir("updater-comma-port");
    const std::string with_comma = (dir.path() / "usb-Maker_A,B-if00").string();
    // The file has to exist: the path lookup is what keeps the comma in its name from being read
    // as a separator.
    std::ofstream(with_comma) << "";
    struct Case {
        std::string value;
        std::vector<std::string> ports;
    };
    // In the second case the whole value names nothing, so it is cut at both commas, including the
    // one inside the file name: three ports come out. In the third both parts exist, but the
    // joined text does not, so it is a list.
    std::vector<Case> cases = {
        {with_comma, {with_comma}},
        // Only the whole value is looked up: a list that holds such a path is split.
        {with_comma + ",/dev/null", {(dir.path() / "usb-Maker_A").string(), "B-if00", "/dev/null"}},
        {"/dev/null,/dev/zero", {"/dev/null", "/dev/zero"}},
    };
    // A link that leads nowhere is a path too (where the system makes links).
    const std::string dangling = (dir.path() / "link,to-nothing").string();
    std::error_code no_links;
    // The target is never created. A lookup that follows links would report nothing there and
    // split the name at its comma, so the link itself has to count as the path. Where links cannot
    // be made, only this case is left out.
    std::filesystem::create_symlink(dir.path() / "gone", dangling, no_links);
    if (!no_links) {
        cases.push_back({dangling, {dangling}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::vector<std::string> args = {"-p", c.value, "wmac"};
        EXPECT_EQ(parsed(args).ports, c.ports);
        EXPECT_EQ(updater::several_ports_requested(args), c.ports.size() > 1);
    }
}

TEST(ModuleLines, ConcurrentModulesNeverMixWithinALine) {
    std::ostringstream shared;
    std::mutex mutex;
    constexpr int kModules = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int m = 0; m < kModules; ++m) {
        // The module number is captured by value because the loop goes on changing it. The stream
        // and the mutex are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, m] {
            // Each thread has its own sink and stream, so a half-written line belongs to one
            // module; what they share is the target stream and the mutex that guards it.
            updater::PrefixedLines sink(shared, mutex, "[port" + std::to_string(m) + "] ");
            updater::LineStream out(sink);
            for (int i = 0; i < kLines; ++i) {
                // Written in pieces, as a line's parts are printed one after another.
                out << "line " << i;
                // A flush in the middle of a line must not send the piece on, or another module's
                // text could land between the two halves.
                out.flush();
                out << " of module " << m << '\n';
                out.flush();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::istringstream in(shared.str());
    // Holds the number of the line expected next from each module. Modules may take turns in any
    // order, but the lines of one module have to arrive in the order they were written.
    std::vector<int> next(kModules, 0);
    for (std::string line; std::getline(in, line);) {
        int module = -1;
        int index = -1;
        int of = -1;
        // All three fields have to be read for the result to be 3. The module number occurs in the
        // prefix and again at the end, so a line put together from two modules shows up as a
        // mismatch.
        ASSERT_EQ(std::sscanf(line.c_str(), "[port%d] line %d of module %d", &module, &index, &of),
                  3)
            << line;
        ASSERT_EQ(module, of) << line;
        ASSERT_EQ(index, next.at(static_cast<std::size_t>(module))++) << line;
    }
    // Each count must have reached 300, which catches lines lost at the end that the order check
    // cannot see.
    EXPECT_EQ(next, std::vector<int>(kModules, kLines));
}

TEST(ModuleLines, ReturnsAndBackspacesLeaveNoDrawnTextInALine) {
    std::ostringstream shared;
    std::mutex mutex;
    {
        // The inner block matters: sink and stream are destroyed before the result is read, and by
        // then the text without a line end must have come out as a line of its own.
        updater::PrefixedLines sink(shared, mutex, "[p] ");
        updater::LineStream out(sink);
        // The backspaces move back over the drawn progress text, so Done takes its place; in the
        // next line the return goes back to the beginning, before any text was drawn.
        out << " Writing at 0x1000 (5 %)\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\bDone\n";
        out << "\rRead 4 KiB\n";
        out << "no line end";
    }
    EXPECT_EQ(shared.str(), "[p] Done\n[p] Read 4 KiB\n[p] no line end\n");
}

TEST(ModuleBoard, OffATerminalProgressIsAnOccasionalWholeLine) {
    std::ostringstream out, err;
    updater::ModuleBoard board(out, err, {.live = false, .progress = true, .width = 80});
    const std::size_t a = board.add("/dev/ttyUSB0", "1-1.2");
    updater::Reporter& reporter = board.reporter(a);
    reporter.begin(updater::Phase::Write, "ota_0", 1000);
    // Progress is reported in steps of 2.5 %, 41 calls in all, but only the eleven full tens from
    // 0 to 100 may become lines. finish() must not repeat the last one.
    for (std::uint64_t done = 0; done <= 1000; done += 25) {
        reporter.advance(done, "");
    }
    reporter.finish();
    board.stop();
    std::string expected;
    for (int percent = 0; percent <= 100; percent += 10) {
        expected += "[/dev/ttyUSB0] write ota_0 " + std::to_string(percent) + " %\n";
    }
    // Progress belongs on the error stream; the output stream stays empty so that results can be
    // piped on.
    EXPECT_EQ(err.str(), expected);
    EXPECT_EQ(out.str(), "");
}

TEST(ModuleBoard, ARowShowsPortLocationMacPhaseAndTheResult) {
    std::ostringstream out, err;
    updater::ModuleBoard board(out, err, {.live = true, .progress = true, .width = 120});
    const std::size_t a = board.add("/dev/ttyUSB0", "1-1.2");
    const std::size_t b = board.add("/dev/ttyUSB10", std::nullopt);
    // The columns are as wide as their widest entry, so the second module has to be added first:
    // ttyUSB0 is padded to the length of ttyUSB10. The MAC column keeps its twelve characters
    // while the MAC is unknown, so the row does not shift later.
    EXPECT_EQ(board.row_text(a), "/dev/ttyUSB0   1-1.2                waiting");
    board.set_mac(a, "240AC4000001");
    board.reporter(a).begin(updater::Phase::Erase, "fs", 200);
    // 50 of the 200 announced in begin() makes the 25 % in the row.
    board.reporter(a).advance(50, "");
    EXPECT_EQ(board.row_text(a), "/dev/ttyUSB0   1-1.2  240AC4000001  erase fs  25 %");
    board.set_result(a, true, "");
    // The row has room for one line, so of the failure text below only the part before the line
    // break is shown; the hint does not appear.
    board.set_result(b, false, "Exception: Could not open serial port\nHint: the cable");
    EXPECT_EQ(board.row_text(a), "/dev/ttyUSB0   1-1.2  240AC4000001  done");
    EXPECT_EQ(board.row_text(b),
              "/dev/ttyUSB10                       Exception: Could not open serial port");
    // On a terminal a module's error lines wait until the rows are final.
    board.err(b).line("Exception: Could not open serial port /dev/ttyUSB10");
    EXPECT_THAT(err.str(), Not(HasSubstr("[/dev/ttyUSB10] Exception")));
    // Output lines, unlike error lines, are passed on at once with the port in front.
    board.out(a).line("WMAC=240AC4000001");
    EXPECT_THAT(out.str(), HasSubstr("[/dev/ttyUSB0] WMAC=240AC4000001\n"));
    board.stop();
    const std::string shown = err.str();
    // The rows are drawn more than once, so the search starts from the last "done": the held-back
    // error line has to come after the final rows.
    EXPECT_THAT(shown.substr(shown.rfind("done")),
                HasSubstr("[/dev/ttyUSB10] Exception: Could not open serial port /dev/ttyUSB10\n"));
}

TEST(RunRecord, OneWholeJsonLinePerModuleAppendedByManyAtOnce) {
    // 9500 ms is nine and a half seconds, and the result ends in 09: the fraction is cut off, not
    // rounded up to 10.
    EXPECT_EQ(
        updater::utc_iso8601(
            std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 16} +
            std::chrono::hours(23) + std::chrono::minutes(5) + std::chrono::milliseconds(9500)),
        "2026-12-16T23:05:09Z");
    struct Outcome {
        int status;
        bool input_error;
        std::string outcome;
    };
    // Status 2 alone does not settle the outcome; the input_error flag decides between "failed"
    // and "input-error".
    for (const Outcome& o : std::vector<Outcome>{{0, false, "ok"},
                                                 {1, false, "failed"},
                                                 {2, false, "failed"},
                                                 {2, true, "input-error"},
                                                 {130, false, "interrupted"}}) {
        EXPECT_EQ(updater::record_outcome(o.status, o.input_error), o.outcome) << o.status;
    }

    const testing_support::TempDir temp("updater-record");
    const std::string path = (temp.path() / "line.jsonl").string();
    // The file already has a line, which must still be the first one afterwards: a record is added
    // to, never started over.
    std::ofstream(path) << "{\"kept\":true}\n";
    // One object serves all the threads, so append() itself has to keep the lines whole.
    updater::RunRecord record(path);
    constexpr int kModules = 8;
    std::vector<std::thread> threads;
    for (int m = 0; m < kModules; ++m) {
        threads.emplace_back([&, m] {
            updater::RecordEntry entry;
            entry.port = "/dev/ttyUSB" + std::to_string(m);
            entry.mac = "240AC400000" + std::to_string(m);
            entry.command = "flash";
            entry.package = "pkg.tar.gz";
            entry.package_sha256 = std::string(64, 'a');
            // One module of the eight fails, so that both a set and an unset error class occur in
            // the file.
            entry.outcome = m == 3 ? "failed" : "ok";
            if (m == 3) {
                entry.error_class = "connection";
            }
            entry.seconds = 1.23456;
            record.append(entry);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::ifstream in(path);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "{\"kept\":true}");
    std::set<std::string> ports;
    for (std::string line; std::getline(in, line);) {
        // A line broken up by another thread would not parse, and the exception would fail the
        // test.
        const auto j = nlohmann::json::parse(line);
        ports.insert(j.at("port").get<std::string>());
        // Fields without a value are still written, as null, so a reader can rely on the same keys
        // in each line.
        for (const char* field :
             {"time", "usb_location", "mac", "chip", "flash_size", "command", "package",
              "package_sha256", "version", "outcome", "error_class", "seconds"}) {
            EXPECT_TRUE(j.contains(field)) << field << " in " << line;
        }
        EXPECT_TRUE(j.at("usb_location").is_null());
        // 1.23456 is rounded to three decimals, which gives 1.235; cutting it off would give
        // 1.234.
        EXPECT_EQ(j.at("seconds"), 1.235);
        // Both directions are checked at once: null goes with "ok", and a failed module must name
        // its class.
        EXPECT_EQ(j.at("error_class").is_null(), j.at("outcome") == "ok") << line;
    }
    // The set holds distinct port names, so a lost line makes it smaller than the number of
    // modules.
    EXPECT_EQ(ports.size(), static_cast<std::size_t>(kModules));
}

}  // namespace

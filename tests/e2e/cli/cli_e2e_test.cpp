// The built updater binary run as a subprocess with a controlled environment: command lines to
// standard output, standard error and exit status. No module is attached: commands that get
// past the checks fail to connect to a port that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/subprocess.h"
#include "support/case_name.h"

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

using e2e::Outcome;
using e2e::run_updater;

// The folder in this path does not exist either, so opening the port fails and a command that
// passes the argument checks ends at the connection attempt. Rows give it through ESPPORT or
// through -p before the command.
constexpr const char* kMissingPort = "/nonexistent/ttyUSB9";

// One row of the table: a command line, the environment it runs with and what must come back. Rows
// fill it by position, so reordering the members would break the table. The two streams are held
// as matchers rather than strings, which lets one row demand exact text and another just a prefix
// or a pattern.
struct Case {
    std::string name;
    std::vector<std::string> args;
    // A row that needs the port to be absent leaves this map empty; port_missing relies on no
    // ESPPORT reaching the program.
    std::map<std::string, std::string> env;
    int status;
    Matcher<const std::string&> out;
    Matcher<const std::string&> err;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Case. Without it a failing row would be shown as a dump of the object's bytes instead of its
// name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Compared as part of an exact message in the two copy rows, so a partition that is added, renamed
// or moved has to change here too. The flash help row spells out the same names separated by
// commas and needs the same edit.
const std::string kPartitions =
    "secureboot bootloader partitions nvs factory otadata ota_0 fs config fs1 all";
// Three rows compare standard error with this text as a whole, so it must agree with the program
// letter for letter, spelling and final newline included.
const std::string kFlashRule =
    "You must either specifiy the tar[.gz] file or both the file and partition to flash\n";

// Most failures here end with status 2, whether a check refused the command line or the connection
// failed, so the status alone does not tell them apart. The streams do: a refusal has its own
// message and leaves standard output empty, while a command that got past the checks reports
// "Exception: ", usually after the "Running in FTDI mode" notice.
std::vector<Case> cases() {
    // Supplying the port this way keeps the arguments down to the options under test, and keeps
    // the missing-port refusal from hiding the refusal a row is after.
    const std::map<std::string, std::string> port = {{"ESPPORT", kMissingPort}};
    const auto nothing = Eq(std::string());
    // The usage text must come first on standard error. Beyond that just the fragment naming the
    // culprit is required, so the parser's remaining wording may change without breaking these
    // rows.
    const auto parser_error = [](const std::string& what) {
        return AllOf(StartsWith("Usage: updater"), HasSubstr(what));
    };
    // The prefix also proves that nothing was written to standard error before the failure. The
    // rows with -d cannot use it, because their "Connecting to ESP32" line comes first.
    const auto connect_failure = StartsWith("Exception: ");
    // Three rows settle where the speed comes from: ESPBAUD "fast" is no number and gives 921600,
    // " 115200 " is read as 115200, and -s 230400 wins over ESPBAUD 115200. Position decides what
    // -p means: before the command it is the port, after flash or copy the partition. The pattern
    // for list ends in a star, so a computer without serial ports passes as well.
    return {
        {"no_command",
         {},
         port,
         2,
         nothing,
         Eq("A command has to be specified! See help (-h / --help)\n")},
        {"both_modes",
         {"--pic", "--ftdi", "list"},
         {},
         2,
         nothing,
         Eq("Cannot force both ftdi and pic mode!\n")},
        {"pic_with_reset",
         {"--pic", "-r", "wmac"},
         port,
         2,
         nothing,
         Eq("Cannot use Espressif reset in pic mode!\n")},
        {"ftdi_with_reset_is_accepted",
         {"--ftdi", "-r", "wmac"},
         port,
         2,
         Eq("Running in FTDI mode\n"),
         connect_failure},
        {"flash_without_tar", {"flash"}, port, 2, nothing, Eq(kFlashRule)},
        {"flash_file_only", {"flash", "-f", "app.bin"}, port, 2, nothing, Eq(kFlashRule)},
        {"flash_partition_only", {"flash", "-p", "factory"}, port, 2, nothing, Eq(kFlashRule)},
        {"flash_partition_is_not_the_port",
         {"flash", "-t", "pkg.tar", "-p", "factory"},
         {},
         2,
         nothing,
         Eq("The port must be specified when using flash\nGive it with -p PORT before the command, "
            "or "
            "set the environment variable ESPPORT to it; `updater list` shows the ports of this "
            "computer.\n")},
        {"flash_tar_passes_the_checks",
         {"--ftdi", "flash", "-t", "pkg.tar.gz"},
         port,
         2,
         Eq("Running in FTDI mode\n"),
         connect_failure},
        {"port_missing",
         {"wmac"},
         {},
         2,
         nothing,
         Eq("The port must be specified when using wmac\nGive it with -p PORT before the command, "
            "or "
            "set the environment variable ESPPORT to it; `updater list` shows the ports of this "
            "computer.\n")},
        {"port_from_espport_and_espbaud_not_a_number",
         {"--ftdi", "-d", "wmac"},
         {{"ESPPORT", kMissingPort}, {"ESPBAUD", "fast"}},
         2,
         Eq("Running in FTDI mode\n"),
         StartsWith("Connecting to ESP32 with baudrate: 921600\nException: ")},
        {"espbaud_read_with_blanks",
         {"--ftdi", "-d", "wmac"},
         {{"ESPPORT", kMissingPort}, {"ESPBAUD", " 115200 "}},
         2,
         Eq("Running in FTDI mode\n"),
         StartsWith("Connecting to ESP32 with baudrate: 115200\n")},
        {"speed_option_wins",
         {"--ftdi", "-d", "-s", "230400", "wmac"},
         {{"ESPPORT", kMissingPort}, {"ESPBAUD", "115200"}},
         2,
         Eq("Running in FTDI mode\n"),
         StartsWith("Connecting to ESP32 with baudrate: 230400\n")},
        {"speed_not_an_integer", {"-s", "fast", "wmac"}, port, 2, nothing, parser_error("--speed")},
        {"address_is_decimal_only",
         {"write", "-a", "0x1000", "--contents", "AA=="},
         port,
         2,
         nothing,
         parser_error("--address")},
        {"unknown_command", {"frobnicate"}, port, 2, nothing, parser_error("frobnicate")},
        {"global_option_after_command", {"wmac", "-d"}, port, 2, nothing, parser_error("-d")},
        {"cb_backup_and_restore",
         {"cb", "-b", "-r"},
         port,
         2,
         nothing,
         Eq("Cannot backup and restore at the same time\n")},
        {"copy_without_partition",
         {"copy"},
         port,
         2,
         nothing,
         Eq("partition must be one of: " + kPartitions + "\n")},
        {"copy_unknown_partition",
         {"copy", "-p", "foo"},
         port,
         2,
         nothing,
         Eq("Invalid partition foo must be one of: " + kPartitions + "\n")},
        {"lpwan_quoted_region",
         {"--ftdi", "lpwan", "--region", "\"EU868\""},
         port,
         2,
         Eq("Running in FTDI mode\n"),
         connect_failure},
        {"lpwan_region_case_matters",
         {"lpwan", "--region", "eu868"},
         port,
         2,
         nothing,
         Eq("Invalid LoRa region eu868 must be one of: EU868 US915 AS923 AU915 IN865 CN470 "
            "EU433\n")},
        {"quoxel_bad_boolean",
         {"quoxel", "--auto_start", "maybe"},
         port,
         2,
         nothing,
         parser_error("Boolean value expected [yes, true, 1 or no, false, 0]")},
        {"ftdi_exit_needs_no_port",
         {"--ftdi", "-p", kMissingPort, "exit"},
         {},
         0,
         nothing,
         nothing},
        {"automatic_mode_unknown_port",
         {"-p", kMissingPort, "wmac"},
         {},
         2,
         nothing,
         Eq(std::string("Invalid serial port ") + kMissingPort +
            "! Use list command to show valid ports.\n")},
        {"erase_all_notices",
         {"--ftdi", "erase_all"},
         port,
         2,
         Eq("Running in FTDI mode\nErasing the board can take up to 40 seconds.\n"),
         connect_failure},
        {"quiet_hides_the_notices",
         {"--ftdi", "-q", "erase_all"},
         port,
         2,
         nothing,
         connect_failure},
        {"list_ignores_espport",
         {"list"},
         {{"ESPPORT", ""}},
         0,
         MatchesRegex("([^\n]+  \\[[^\n]*\\] \\[[^\n]*\\]\n)*"),
         nothing},
        {"write_remote_has_no_help", {"write_remote", "-h"}, port, 2, nothing, parser_error("-h")},
        // -h before the command is the program's help, hidden command or not.
        {"help_before_a_command",
         {"-h", "write_remote"},
         {},
         0,
         AllOf(StartsWith("Update your Vorlix device"),
               HasSubstr("Get list of available COM ports")),
         nothing},
        {"version",
         {"--version"},
         {},
         0,
         MatchesRegex("updater [0-9]+\\.[0-9]+\\.[0-9]+\n"),
         nothing},
        {"unusable_speed",
         {"-s", "1", "wmac"},
         port,
         2,
         nothing,
         Eq("Invalid speed 1: the module's UART runs at 300 to 5000000 baud\n")},
        {"command_help",
         {"flash", "-h"},
         {},
         0,
         AllOf(HasSubstr("Write firmware image to flash"),
               HasSubstr("The partition to flash (secureboot, bootloader, partitions, nvs, "
                         "factory, otadata, ota_0, fs, config, fs1, all)")),
         nothing},
    };
}

// Holds no state of its own; it exists to hand a row to the test body.
class CommandLines : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLines, GiveTheirOutputAndStatus) {
    const Case& c = GetParam();
    Outcome outcome = run_updater(c.args, c.env);
    // These are EXPECT checks so that one run reports a wrong status together with both streams,
    // which usually explain it.
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_THAT(outcome.out, c.out);
    EXPECT_THAT(outcome.err, c.err);
}

// Each row becomes a test of its own. GoogleTest requires the generated names to be unique and
// made of letters, digits and underscores, so keep to that when naming a new row.
INSTANTIATE_TEST_SUITE_P(Updater, CommandLines, ::testing::ValuesIn(cases()),
                         testing_support::CaseName());

TEST(Help, ListsTheCommandsInOrderWithoutWriteRemote) {
    Outcome outcome = run_updater({"-h"}, {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string& help = outcome.out;
    EXPECT_THAT(help, StartsWith("Update your Vorlix device with the specified firmware image "
                                 "file\n\nFor more details please see "));
    // The order of this list is part of the test, which is why it is a vector of pairs and not a
    // map that would sort the names.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"list", "Get list of available COM ports"},
        {"chip_id", "Show ESP32 chip_id"},
        {"wmac", "Show WiFi MAC"},
        {"smac", "Show LPWAN MAC"},
        {"exit", "Exit firmware update mode"},
        {"vorlix", "Check / Set vorlix parameters"},
        {"sigfox", "Show/Update sigfox details"},
        {"flash", "Write firmware image to flash"},
        {"copy", "Read/Write flash memory partition"},
        {"write", "Write to flash memory"},
        {"wifi", "Get/Set default WIFI parameters"},
        {"quoxel", "Read/Write quoxel configuration"},
        {"cb", "Read/Write config block"},
        {"nvs", "Read/Write non volatile storage"},
        {"ota", "Read/Write ota block"},
        {"lpwan", "Get/Set LPWAN parameters [ EU868 US915 AS923 AU915 IN865 CN470 EU433]"},
        {"erase_fs", "Erase flash file system area"},
        {"erase_all", "Erase entire flash!"},
    };
    // Offset in the help from which the next command is searched. It moves forward with each
    // match, so a command printed earlier than its place in the list is not found.
    std::size_t at = 0;
    for (const auto& [name, text] : commands) {
        std::smatch match;
        // Matches a full help line: two blanks, the name, padding, the text, line end. The inner
        // replacement puts a backslash before brackets, slashes and exclamation marks, "$&" being
        // the character found. Unescaped, the "[ EU868 ... EU433]" of lpwan would be a character
        // class matching a single character.
        std::regex line("\n  " + name + " +" +
                        std::regex_replace(text, std::regex(R"([\[\]/!])"), R"(\$&)") + "\n");
        // Needs a name because the match keeps iterators into the searched string;
        // std::regex_search does not accept a temporary here.
        std::string rest = help.substr(at);
        // Has to stop the test: after a failed search the match has no usable position to advance
        // by.
        ASSERT_TRUE(std::regex_search(rest, match, line)) << name << " missing or out of order";
        // The position counts from the start of rest, so it is added to the old offset. A match at
        // 100 in the first round gives 101, just past the newline in front of the entry. The
        // newline that ends the entry stays ahead, since the next pattern begins with it.
        at += static_cast<std::size_t>(match.position(0)) + 1;
    }
    EXPECT_EQ(help.find("write_remote"), std::string::npos);
    EXPECT_THAT(help, HasSubstr("show debuggin output from Tamsel"));
}

// The main help and each command's lists the options in the order they always had; options
// this tool added (--json and the several-module options, --version, the -file twins of
// secrets) come after all of those.
TEST(Help, ListsEachCommandsOptionsInTheirOrderThenTheAddedOnes) {
    // The empty name stands for the program's main help.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
        {"",
         {"--verbose", "--debug", "--quiet", "--port", "--speed", "--continuation", "--noexit",
          "--ftdi", "--pic", "--reset", "--json", "--all-ports", "--match", "--jobs", "--record",
          "--version"}},
        {"vorlix", {"--fs_type"}},
        {"sigfox", {"--id", "--pac", "--pubkey", "--privkey", "--pubkey-file", "--privkey-file"}},
        {"flash", {"--tar", "--file", "--secureboot", "--partition"}},
        {"copy", {"--partition", "--file", "--restore", "--backup"}},
        {"write", {"--address", "--contents"}},
        {"wifi", {"--ssid", "--pwd", "--pwd-file"}},
        {"quoxel",
         {"--token", "--mqtt", "--uid", "--nwprefs", "--extraprefs", "--carrier", "--apn", "--type",
          "--cid", "--band", "--lte_reset", "--auto_start", "--token-file"}},
        {"cb", {"--file", "--backup", "--restore"}},
        {"nvs", {"--file", "--restore", "--backup"}},
        {"ota", {"--file", "--restore", "--backup"}},
        {"lpwan", {"--region", "--erase_region", "--lora_region"}},
        {"list", {}},
        {"erase_all", {}},
    };
    // Captures the long name alone: "  -p,--port TEXT" and "  --json" give "--port" and "--json".
    // The dash must follow exactly two blanks, so descriptions wrapped with a deeper indent are
    // not taken for options.
    const std::regex option_line(R"(^  (?:-\w,)?(--[\w-]+))");
    for (const auto& [command, expected] : commands) {
        SCOPED_TRACE(command);
        // An empty string must not be passed on as an argument, so the main help gets a list with
        // -h alone.
        Outcome outcome = run_updater(command.empty() ? std::vector<std::string>{"-h"}
                                                      : std::vector<std::string>{command, "-h"},
                                      {});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        std::vector<std::string> listed;
        // The options, up to the list of commands in the main help.
        std::istringstream lines(outcome.out.substr(0, outcome.out.find("\nSubcommands:")));
        // Help without a "Subcommands:" heading is read to its end: find returns npos, and substr
        // then keeps the whole text.
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            // --help is left out here so that the table need not repeat it; list and erase_all
            // therefore expect nothing at all.
            if (std::regex_search(line, match, option_line) && match[1] != "--help") {
                listed.push_back(match[1]);
            }
        }
        // Comparing whole vectors catches a missing option, an extra one and a changed order
        // alike.
        EXPECT_EQ(listed, expected) << outcome.out;
    }
}

// -p's own help is the serial port; running on several ports is told where those options are.
TEST(Help, SeveralPortsAreExplainedByTheOptionsThatUseThem) {
    Outcome outcome = run_updater({"-h"}, {});
    ASSERT_EQ(outcome.status, 0);
    // The newlines at both ends pin the entire line, so anything appended to this description
    // fails the test.
    EXPECT_TRUE(std::regex_search(outcome.out,
                                  std::regex(R"(\n  -p,--port TEXT +the serial port to use\n)")))
        << outcome.out;
    for (const char* option : {"--all-ports", "--jobs"}) {
        std::smatch match;
        // The match refers into this string, so it has to live until match.str() has been read
        // below.
        const std::string help = outcome.out;
        ASSERT_TRUE(
            std::regex_search(help, match, std::regex(std::string("\n  ") + option + "[^\n]*\n")))
            << option;
        // The pattern stops at the first newline, so the word must stand on the option's own line
        // and not on a wrapped one.
        EXPECT_THAT(match.str(), HasSubstr("comma-separated")) << option;
    }
}

}  // namespace

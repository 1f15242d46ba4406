// What the page may ask for: secrets masked in events, the options each job takes, and the
// files it may name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"
#include "web/event_mask.h"
#include "web/job_requests.h"

namespace {

using nlohmann::json;
using updater::web::ApiError;
using updater::web::JobOption;
using updater::web::plan_job;

// mask_secrets works in place: it overwrites the values in the event and stores the originals in
// the map under the same keys. Afterwards the map is where the clear values are found.
TEST(GuiEvents, SecretsAreMaskedAndKeptAside) {
    nlohmann::ordered_json event = {{"event", "result"},     {"t", 1.0},
                                    {"wifi_ssid", "line-7"}, {"wifi_pwd", "hunter2"},
                                    {"token", "[not set]"},  {"base64", "AAEC"}};
    std::map<std::string, std::string> secrets;
    updater::web::mask_secrets(event, secrets);
    EXPECT_EQ(event["wifi_ssid"], "line-7");
    EXPECT_EQ(event["wifi_pwd"], "********");
    EXPECT_EQ(event["base64"], "********");
    EXPECT_EQ(event["token"], "[not set]") << "what the display shows for no value is no secret";
    // Comparing the whole map also proves that the readable wifi_ssid and the unset token were not
    // put aside.
    EXPECT_EQ(secrets,
              (std::map<std::string, std::string>{{"base64", "AAEC"}, {"wifi_pwd", "hunter2"}}));
    // Searching the serialized event finds the password under whatever key it might have stayed,
    // which the checks of single fields would miss.
    EXPECT_EQ(event.dump().find("hunter2"), std::string::npos);
}

class GuiJobRequests : public ::testing::Test {
  protected:
    // The folder must stay declared before the context: members are built in declaration order and
    // the context is built from it. GoogleTest makes a new fixture for each test, so a context
    // changed in one test does not reach the next.
    updater::web::WorkFolder work;
    updater::web::PlanContext context{work, nullptr, {}, {}};

    updater::web::JobPlan plan(const json& body) { return plan_job(body, context); }
    // Turns the outcome of planning into a number to compare: the status of the ApiError, or 0
    // when the body is accepted. An exception of another type is not caught here and fails the
    // test.
    int refusal(const json& body) {
        try {
            plan(body);
        } catch (const ApiError& e) {
            return e.status();
        }
        return 0;
    }
};

TEST_F(GuiJobRequests, ValuesStayValuesOfTheirOptions) {
    const auto wifi = plan({{"command", "wifi"},
                            {"port", "/dev/ttyUSB0"},
                            {"mode", "ftdi"},
                            {"speed", 460800},
                            {"options", {{"ssid", "--pwd=x"}, {"pwd", "-x"}}}});
    EXPECT_EQ(wifi.request.command, "wifi");
    // Name and value travel as separate fields, so a value that looks like an option, such as
    // "--pwd=x" for the ssid, is never split or read as a second option.
    EXPECT_EQ(wifi.request.options,
              (std::vector<JobOption>{{"--ssid", "--pwd=x"}, {"--pwd", "-x"}}));
    EXPECT_EQ(wifi.request.mode, "ftdi");
    EXPECT_EQ(wifi.request.speed, 460800u);
    const auto quoxel = plan({{"command", "quoxel"},
                              {"port", "COM3"},
                              {"options", {{"auto_start", false}, {"lte_reset", true}}}});
    // Booleans become the texts "yes" and "no". The order is the planner's own: nlohmann::json
    // keeps object keys sorted, which would put auto_start first, yet --lte_reset is expected
    // before it.
    EXPECT_EQ(quoxel.request.options,
              (std::vector<JobOption>{{"--lte_reset", "yes"}, {"--auto_start", "no"}}));
    // The name the page uses need not be the command that runs: identify is planned as smac.
    EXPECT_EQ(plan({{"command", "identify"}, {"port", "COM3"}}).request.command, "smac");
}

TEST_F(GuiJobRequests, ABackupWritesIntoThePrivateFolderAndIsDownloaded) {
    const auto copy =
        plan({{"command", "copy"}, {"port", "COM3"}, {"options", {{"partition", "otadata"}}}});
    // This has to be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(copy.download.has_value());
    EXPECT_EQ(copy.download->parent_path(), work.path());
    EXPECT_EQ(copy.download_suffix, "-otadata.bin");
    // The options are compared by position, so their order is part of what is tested. --backup is
    // a flag and has a name only, while the path after --file is the planner's choice, as the
    // request names no file.
    EXPECT_EQ(copy.request.options[0], (JobOption{"--partition", "otadata"}));
    EXPECT_EQ(copy.request.options[1], (JobOption{"--backup"}));
    EXPECT_EQ(copy.request.options[2], (JobOption{"--file", copy.download->string()}));
}

TEST_F(GuiJobRequests, RefusesWhatThePageCannotAskFor) {
    // Each body must be refused with 400. The first two name commands the page is not offered; the
    // next four have a port that is missing, empty, a comma list, or given as "ports" to a command
    // that takes one module. The others carry an option, mode, speed or file name that is not
    // accepted, among them a number where text is needed and a journal name that climbs out of its
    // folder.
    const json cases[] = {
        {{"command", "write_remote"}, {"port", "COM3"}},
        {{"command", "list"}, {"port", "COM3"}},
        {{"command", "wifi"}},
        {{"command", "wifi"}, {"port", ""}},
        {{"command", "wifi"}, {"port", "COM3,COM4"}},
        {{"command", "wifi"}, {"ports", {"COM3", "COM4"}}},
        {{"command", "wifi"}, {"port", "COM3"}, {"options", {{"pwd_file", "-"}}}},
        {{"command", "wifi"}, {"port", "COM3"}, {"options", {{"ssid", 7}}}},
        {{"command", "wifi"}, {"port", "COM3"}, {"mode", "usb"}},
        {{"command", "wifi"}, {"port", "COM3"}, {"speed", -1}},
        {{"command", "flash"}, {"port", "COM3"}, {"options", {{"tar", "/etc/passwd"}}}},
        {{"command", "flash"}, {"port", "COM3"}, {"options", {{"image", "x"}}}},
        {{"command", "cb"}, {"port", "COM3"}, {"options", {{"file", "/tmp/x"}}}},
        {{"command", "cb"},
         {"port", "COM3"},
         {"options", {{"restore", true}, {"journal", "../x.cb"}}}},
        {{"command", "nvs"},
         {"port", "COM3"},
         {"options", {{"restore", true}, {"journal", "a.cb"}}}},
    };
    for (const json& body : cases) {
        EXPECT_EQ(refusal(body), 400) << body.dump();
    }
    // The work folder holds no upload in this test, so the package cannot be found. That is
    // answered with 404, apart from the 400 given to the malformed bodies above.
    EXPECT_EQ(refusal({{"command", "flash"},
                       {"port", "COM3"},
                       {"options", {{"package", std::string(32, '0')}}}}),
              404);
}

TEST_F(GuiJobRequests, TheLockedModeTakesThePackageOnMatchingPortsOnly) {
    const updater::web::ProductionMode production{"/line/pkg.tar.gz", {"04D8:000A"}, "/line/log"};
    // The context keeps only a pointer, so the mode must live as long as jobs are planned with it.
    context.production = &production;
    // A fixed list replaces the real ports, so the test needs no hardware. Only COM3 carries the
    // allowed pair 04D8:000A in its hardware text; COM4 is present but has another one.
    context.list_ports = [] {
        return std::vector<updater::web::ListedPort>{
            {"COM3", "board", "USB VID:PID=04D8:000A SER=1"},
            {"COM4", "other", "USB VID:PID=0403:6001"}};
    };
    // The list spells the port COM3 only, so accepting "com3" as well shows that port names are
    // matched without regard to case.
    const auto line = plan({{"command", "flash"}, {"ports", {"COM3", "com3"}}});
    // The request names no package: both the archive and the record path come from the mode.
    EXPECT_EQ(line.request.options, (std::vector<JobOption>{{"--tar", "/line/pkg.tar.gz"}}));
    EXPECT_EQ(line.request.record, "/line/log");
    // Being listed is not enough: COM4 is refused for its id, and COM9 for not being in the list.
    // The wifi job after them is refused although its port matches, because of its command.
    EXPECT_EQ(refusal({{"command", "flash"}, {"port", "COM4"}}), 403);
    EXPECT_EQ(refusal({{"command", "flash"}, {"port", "COM9"}}), 403);
    EXPECT_EQ(refusal({{"command", "wifi"}, {"port", "COM3"}}), 403);
    // The same package gets 404 without the mode. Here it gets 403, since the request may not
    // choose a package at all.
    EXPECT_EQ(refusal({{"command", "flash"},
                       {"port", "COM3"},
                       {"options", {{"package", std::string(32, '0')}}}}),
              403);
}

TEST(GuiJournal, CopiesAreListedNewestFirstAndOnlyTheirs) {
    testing_support::TempDir folder("gui-journal");
    // The names are deliberately out of date order, with two files between them that are not
    // copies and must be left out.
    for (const char* name : {"20260101T000000Z.cb", "20261216T100000Z.cb", "notes.txt", ".lock",
                             "20250505T050505Z.cb"}) {
        std::ofstream(folder.path() / name) << "x";
    }
    // The order comes from the time stamp in the name, not from the file times:
    // 20250505T050505Z.cb is written last and still comes last in the list, behind the two from
    // 2026.
    EXPECT_EQ(updater::web::journal_copies(folder.path()),
              (std::vector<std::string>{"20261216T100000Z.cb", "20260101T000000Z.cb",
                                        "20250505T050505Z.cb"}));
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(updater::web::journal_copies(folder.path() / "missing").empty());
}

}  // namespace

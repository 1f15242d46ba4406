// A reply whose end the line garbles (its closing 0xC0 lost) during a command: the run does not
// wait out the command's whole timeout (two minutes for a chip erase) but, after a short grace,
// asks the module whether it still answers and, for an erase, whether the range reads erased,
// and ends with success or a failure that says what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/module_sim.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

enum class Expect { Success, Failure };

struct GarbledCase {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> command;
    Expect end;
    // Success: a line of standard output; failure: the error line and the --json error class.
    const char* text;
    const char* error_class;
};

void PrintTo(const GarbledCase& c, std::ostream* out) {
    *out << c.name;
}

// clang-format off
const GarbledCase kCases[] = {
    // The chip was erased before the stub answered: the flash shows it.
    {"ChipEraseReadsErased", {"garble-tail:ERASE_FLASH:1"}, {"erase_all"}, Expect::Success,
     "Board erased successfully", ""},
    // The same garbled reply over an erase that left a byte behind.
    {"ChipEraseLeftABitSet", {"garble-tail:ERASE_FLASH:1", "corrupt-flash:ERASE_FLASH:1"},
     {"erase_all"}, Expect::Failure,
     "Exception: The reply to ERASE_FLASH arrived garbled and the flash does not read erased",
     "flash"},
    // Recoveries of shorter waits keep working.
    {"RegionErase", {"garble-tail:ERASE_REGION:1"}, {"erase_fs"}, Expect::Success,
     "Flash file system erasure successful", ""},
    {"Digest", {"garble-tail:SPI_FLASH_MD5:2"}, {"wifi", "--ssid", "garbled"}, Expect::Success, "",
     ""},
    {"DataBlock", {"garble-tail:FLASH_DEFL_DATA:1"}, {"wifi", "--ssid", "garbled"},
     Expect::Success, "", ""},
    {"WriteEnd", {"garble-tail:FLASH_DEFL_END:1"}, {"wifi", "--ssid", "garbled"}, Expect::Success,
     "", ""},
    // A read cannot tell what it got: a failure of the link, not a refusal by the module.
    {"Read", {"garble-tail:READ_FLASH:1"}, {"copy", "-p", "nvs", "-f", "nvs.bin"},
     Expect::Failure, "Exception: The reply to READ_FLASH arrived garbled", "connection"},
};
// clang-format on

class GarbledReply : public ::testing::TestWithParam<GarbledCase> {};

TEST_P(GarbledReply, EndsSoonWithSuccessOrAPreciseFailure) {
    const GarbledCase& c = GetParam();
    const testing_support::TempDir work("updater-garbled");
    std::vector<std::string> options = {"--log", (work.path() / "sim.log").string()};
    for (const auto& f : c.faults) {
        options.insert(options.end(), {"--fault", f});
    }
    e2e::ModuleSim sim("4MB", options);
    ASSERT_FALSE(sim.port().empty());

    std::vector<std::string> args = {"--json"};
    for (std::string arg : c.command) {
        args.push_back(arg == "nvs.bin" ? (work.path() / arg).string() : arg);
    }
    const auto started = std::chrono::steady_clock::now();
    // Well below the two minutes a chip erase may take: a run that waits them out is killed.
    const e2e::Outcome out = sim.updater(args, 40s);
    const auto took = std::chrono::steady_clock::now() - started;
    sim.stop();

    ASSERT_NE(out.status, -1) << "the run waited out the timeout\n" << out.err;
    EXPECT_LT(took, 20s);
    std::ifstream log_file(work.path() / "sim.log");
    const std::string log(std::istreambuf_iterator<char>(log_file), {});
    for (const auto& f : c.faults) {
        EXPECT_THAT(log, HasSubstr("FAULT " + f));
    }
    if (c.end == Expect::Success) {
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_THAT(out.err, HasSubstr(c.text));
        EXPECT_THAT(out.err, Not(HasSubstr("Exception")));
        EXPECT_THAT(out.out, HasSubstr("\"status\":0"));
    } else {
        EXPECT_EQ(out.status, 1) << out.err;
        EXPECT_THAT(out.err, HasSubstr(c.text));
        EXPECT_THAT(out.out, HasSubstr(std::string("\"class\":\"") + c.error_class + "\""));
    }
    if (std::string(c.name).starts_with("ChipErase") && c.end == Expect::Success) {
        EXPECT_TRUE(e2e::all_bytes(sim.flash(), 0, 4 * e2e::MiB, 0xFF));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, GarbledReply, ::testing::ValuesIn(kCases),
                         testing_support::CaseName());

}  // namespace

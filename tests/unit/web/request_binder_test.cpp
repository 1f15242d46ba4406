// A job's options bound by the commands' own registry entries, without the command line's
// parser: values stay values, and what an entry does not declare, or gets in the wrong shape, is
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/command_registry.h"
#include "engine/commands/device_commands.h"
#include "engine/commands/settings_commands.h"
#include "web/request_binder.h"

namespace {

using updater::CommandEntry;
using updater::InputError;
using updater::web::JobOption;
using updater::web::RequestBinder;

// Follows the path of a job's options: the entry makes its default options, its bind function
// fetches the values it knows from the binder, and the binder then refuses what nobody fetched.
// The result is a std::any holding the entry's own options type.
std::any bind(const CommandEntry& entry, std::vector<JobOption> options) {
    std::any bound = entry.make_options();
    RequestBinder binder(std::move(options));
    // An entry without options has no bind function. The check below still runs for it, which is
    // how smac refuses --ssid.
    if (entry.bind) {
        entry.bind(binder, bound);
    }
    // This must follow the binding, since only then is it known which options were left over.
    binder.check_all_bound(entry.name);
    return bound;
}

const CommandEntry& command(const std::string& name) {
    const CommandEntry* entry = updater::find_command(name);
    EXPECT_NE(entry, nullptr) << name;
    return *entry;
}

TEST(RequestBinder, ValuesReachTheEntrysOptionsAsGiven) {
    // any_cast throws std::bad_any_cast when the type differs, so the cast also checks which
    // options type the entry makes.
    const auto wifi = std::any_cast<updater::WifiArgs>(
        bind(command("wifi"), {{"--ssid", "--pwd=x"}, {"--pwd", "-x"}}));
    EXPECT_EQ(wifi.values.ssid, "--pwd=x");
    EXPECT_EQ(wifi.values.pwd, "-x");

    // A yes/no option ignores case, so "No" gives false, and given without a value it counts as
    // yes. The cid stays text although it looks like a number.
    const auto quoxel = std::any_cast<updater::QuoxelArgs>(
        bind(command("quoxel"), {{"--lte_reset", "No"}, {"--auto_start"}, {"--cid", "7"}}));
    EXPECT_EQ(quoxel.values.lte_reset, false);
    EXPECT_EQ(quoxel.values.auto_start, true);
    EXPECT_EQ(quoxel.values.cid, "7");

    const auto lpwan =
        std::any_cast<updater::LpwanOptions>(bind(command("lpwan"), {{"--erase_region"}}));
    EXPECT_TRUE(lpwan.erase_region);

    const auto write = std::any_cast<updater::WriteArgs>(
        bind(command("write"), {{"--address", "4096"}, {"--contents", "AAEC"}}));
    // The text "4096" is read as a decimal number.
    EXPECT_EQ(write.address, 4096u);
}

TEST(RequestBinder, RefusesWhatTheEntryDoesNotTakeThatWay) {
    // Each row has a single fault, so the InputError can be traced to it. The last address is
    // 2^32, one more than the largest 32-bit value, 4294967295.
    const struct {
        const char* command;
        std::vector<JobOption> options;
    } cases[] = {
        {"wifi", {{"--bogus", "1"}}},                  // not an option of the command
        {"wifi", {{"--pwd-file", "/etc/shadow"}}},     // a secret is never read from a file
        {"wifi", {{"--ssid"}}},                        // a value option without a value
        {"wifi", {{"--ssid", "a"}, {"--ssid", "b"}}},  // one value given twice
        {"lpwan", {{"--erase_region", "yes"}}},        // a flag with a value
        {"quoxel", {{"--auto_start", "maybe"}}},       // neither yes nor no
        {"write", {{"--address", "0x1000"}}},          // not a decimal number
        {"write", {{"--address", "4294967296"}}},      // above 32 bits
        {"smac", {{"--ssid", "x"}}},                   // a command without options
    };
    for (const auto& one : cases) {
        EXPECT_THROW(bind(command(one.command), one.options), InputError) << one.command;
    }
}

TEST(RequestBinder, TheSettingsJobTakesEveryGroupAndChecksTheRegion) {
    // This entry has its own accessor because find_command does not know it, as the next line
    // confirms.
    const CommandEntry& entry = updater::settings_entry();
    EXPECT_EQ(updater::find_command(entry.name), nullptr) << "not a command of the command line";
    std::any bound = bind(entry, {{"--ssid", "line"},
                                  {"--region", "\"EU868\""},
                                  {"--token", "t"},
                                  {"--type", "cat-m1"},
                                  {"--lte_reset", "yes"},
                                  {"--fs_type", "FatFS"},
                                  {"--pac", "0102030405060708"}});
    // Both checks take the bound options, the early one first. The region was given with quotation
    // marks around it, and by the time it is read below they are gone.
    entry.check_early(bound);
    entry.check(bound);
    // Casting to a const reference reads the options inside the std::any without copying them.
    const auto& settings = std::any_cast<const updater::SettingsOptions&>(bound);
    EXPECT_EQ(settings.wifi.ssid, "line");
    EXPECT_EQ(settings.region, "EU868");
    EXPECT_EQ(settings.quoxel.token, "t");
    EXPECT_EQ(settings.quoxel.type, "cat-m1");
    EXPECT_EQ(settings.quoxel.lte_reset, true);
    EXPECT_EQ(settings.vorlix.fs_type, "FatFS");
    EXPECT_EQ(settings.sigfox.pac, "0102030405060708");

    // Region names are case-sensitive, so "eu868" is refused, and a region cannot be combined with
    // erasing the region.
    for (const std::vector<JobOption>& options :
         {std::vector<JobOption>{{"--region", "eu868"}},
          std::vector<JobOption>{{"--region", "EU868"}, {"--erase_region"}}}) {
        std::any refused = bind(entry, options);
        // Binding and the early check stand outside EXPECT_THROW, so they must accept these
        // options; the refusal has to come from the final check.
        entry.check_early(refused);
        EXPECT_THROW(entry.check(refused), InputError);
    }
}

}  // namespace

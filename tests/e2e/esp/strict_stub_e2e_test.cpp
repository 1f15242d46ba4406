// The built updater against esp32sim where the real flasher stub is less forgiving than a
// lenient simulator would be: erases that would wrap past the end of the flash, erases of a
// range that covers part of a sector, and the stub's greeting after a garbled loader reply. The
// flash file starts filled with 0x00, so that erased (0xFF) bytes show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/module_sim.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::build_package;
using testing_support::PackageMember;
using testing_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ScriptRun {
    e2e::Outcome outcome;
    Bytes flash;
    std::string log;  // esp32sim's command log
};

// `flash -t` of a package whose script is `instructions`, on a fresh 4 MB module.
ScriptRun flash_script(const std::string& instructions) {
    const TempDir work("updater-strict");
    const fs::path log = work.path() / "sim.log";
    const fs::path package = work.path() / "fw.tar";
    const Bytes archive = build_package({PackageMember::text(
        "script_4MB", R"({"version": "1.0.0", "script": [)" + instructions + "]}")});
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
    e2e::ModuleSim sim("4MB", {"--log", log.string()});
    ScriptRun run;
    run.outcome = sim.updater({"flash", "-t", package.string()});
    sim.stop();
    run.flash = sim.flash();
    run.log = read_text(log);
    return run;
}

TEST(StrictStub, AnEraseReachingPastTheFlashIsRefusedAndChangesNothing) {
    // The stub would wrap such an erase onto the start of the flash (the bootloader); a size
    // whose 32-bit end wraps used to make no erase at all and report success.
    for (const char* instruction :
         {R"(["e", "0x0", "0xFFFFFFFF"])", R"(["e", "0x3FF000", "0x2000"])",
          R"(["e", "0x1000", "0xFFFFF000"])"}) {
        SCOPED_TRACE(instruction);
        const ScriptRun run = flash_script(instruction);
        EXPECT_EQ(run.outcome.status, 1) << run.outcome.err;
        EXPECT_THAT(run.outcome.err, HasSubstr("Exception: "));
        EXPECT_THAT(run.outcome.out, Not(HasSubstr("Flash operation successful")));
        EXPECT_EQ(run.flash, Bytes(4 * e2e::MiB, 0x00)) << "the flash changed";
        EXPECT_THAT(run.log, Not(HasSubstr("ERASE_REGION")));
    }
}

TEST(StrictStub, AnEraseCoversEverySectorItsRangeTouches) {
    // 0x37F800..0x380800 touches the sectors at 0x37F000 and 0x380000.
    const ScriptRun run = flash_script(R"(["e", "0x37F800", "0x1000"])");
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
    EXPECT_TRUE(e2e::all_bytes(run.flash, 0x37F000, 0x381000, 0xFF));
    EXPECT_TRUE(e2e::all_bytes(run.flash, 0, 0x37F000, 0x00));
    EXPECT_TRUE(e2e::all_bytes(run.flash, 0x381000, run.flash.size(), 0x00));
}

TEST(StrictStub, TheStubStartsWhenTheLoadersLastReplyArrivesGarbled) {
    // The stub switches its clock before it sets up the UART again, so the tail of the ROM's
    // MEM_END reply (closing 0xC0 included) can arrive as junk just before the stub's OHAI.
    e2e::ModuleSim sim("4MB", {"--fault", "garble-tail:MEM_END:1", "--mac", "24:0A:C4:00:00:01"});
    const e2e::Outcome out = sim.updater({"wmac"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_THAT(out.out, HasSubstr("WMAC=240AC4000001"));
}

}  // namespace

// esp32sim --slow-flash: a compressed block that starts erases keeps the stub busy for most of
// the time the client allows for it. The write must still succeed: a client whose budget for a
// compressed block shrinks (dropping the erase allowance) times out here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/module_sim.h"
#include "e2e/test_data.h"

namespace {

TEST(SlowFlash, ACompressedBlockOnSlowFlashFitsItsTimeoutBudget) {
    // Flash of zeros: every sector the write covers must be erased first.
    e2e::ModuleSim module("4MB", {"--slow-flash", "--timing", "real"});
    // A whole block (four sector erases and 64 pages: 5.3 s of the 5.9 s it is allowed), then
    // a short one whose reply waits for that work.
    const std::vector<std::uint8_t> data = e2e::noise(20 * 1024, 5);
    const auto run =
        module.updater({"-s", "921600", "write", "-a", "65536", "--contents", e2e::base64(data)},
                       std::chrono::seconds(60));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto flash = module.flash();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 65536));
}

}  // namespace

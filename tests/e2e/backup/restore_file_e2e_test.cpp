// `cb -r` refuses restore files that hold no data or characters outside the base64 alphabet:
// an input error (status 2) with the decoder's message, and the module's flash untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/module_sim.h"

namespace {

using testing::HasSubstr;

TEST(RestoreFile, EmptyBlankOrUrlSafeFilesAreRefusedAndNothingIsWritten) {
    e2e::ModuleSim sim("4MB");
    ASSERT_FALSE(sim.port().empty());
    std::vector<std::uint8_t> block(0x1000);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    {
        std::fstream file(sim.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0x3FF000);
        file.write(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::streamsize>(block.size()));
    }
    std::string url_safe = e2e::base64(block);
    for (char& c : url_safe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "no data"},
        {"blanks", "  \n\t\n", "no data"},
        {"fill only", "====\n", "no data"},
        {"url-safe", url_safe + "\n", "is not in the base64 alphabet"},
    };
    const auto before = sim.flash();
    for (const Case& c : cases) {
        const auto file = sim.dir() / "restore.cb";
        std::ofstream(file, std::ios::binary) << c.text;
        sim.reset_to_loader();
        const auto out = sim.updater({"cb", "-r", "-f", file.string()});
        EXPECT_EQ(out.status, 2) << c.name;
        EXPECT_THAT(out.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(out.out, testing::Not(HasSubstr("restored"))) << c.name;
    }
    sim.stop();
    EXPECT_TRUE(sim.flash() == before) << "a refused restore changed the flash";
}

}  // namespace

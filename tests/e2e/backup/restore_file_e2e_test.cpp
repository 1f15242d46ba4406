// Files the updater reads and writes, against esp32sim: restore files that are not exactly a
// backup are input errors (status 2) naming the file, with the module's flash untouched; input
// files that are FIFOs without a writer end the run instead of hanging it; backups do not follow
// other people's links and do not replace read-only files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/module_sim.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kConfigStart = 0x3FF000;

Bytes patterned(std::size_t size, unsigned seed) {
    Bytes block(size);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 31 + 7 + seed);
    }
    return block;
}

void put_block(const e2e::ModuleSim& sim, const Bytes& block) {
    std::fstream file(sim.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kConfigStart);
    file.write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RestoreFile, FilesThatAreNotExactlyABackupAreRefusedAndNothingIsWritten) {
    e2e::ModuleSim sim("4MB");
    ASSERT_FALSE(sim.port().empty());
    const Bytes block = patterned(0x1000, 0);
    put_block(sim, block);
    std::string url_safe = e2e::base64(block);
    for (char& c : url_safe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
    const std::string other = e2e::base64(patterned(0x1000, 5));
    const std::string unfilled = e2e::base64(patterned(0xFFF, 5));  // 5460 characters, no "="

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "holds no data"},
        {"blanks", "  \n\t\n", "holds no data"},
        {"fill only", "====\n", "\"=\" at character 1 fills no group"},
        {"url-safe", url_safe + "\n", "is not a base64 character"},
        // "=" inside the text: what follows it would be dropped.
        {"fill inside", "QQ==" + other + "\n", "\"=\" at character 3 stands before more data"},
        // One data character lost or added shifts every byte after it.
        {"a stray character", unfilled.substr(0, 100) + "Q" + unfilled.substr(100) + "\n",
         "5461 data characters, one more than a multiple of four"},
        // A backup of something larger than the block would be written cut.
        {"more than the block", e2e::base64(patterned(0x1001, 9)) + "\n",
         "it holds 4097 bytes, more than config holds (4096 bytes)"},
        {"a NUL", other.substr(0, 8) + std::string(1, '\0') + other.substr(8) + "\n",
         "byte 0x00 at character 9 is not a base64 character"},
    };
    const auto file = sim.dir() / "restore.cb";
    const auto before = sim.flash();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary) << c.text;
        sim.reset_to_loader();
        const auto out = sim.updater({"cb", "-r", "-f", file.string()});
        EXPECT_EQ(out.status, 2);
        EXPECT_THAT(out.err, HasSubstr("Cannot restore from " + file.string() + ": "));
        EXPECT_THAT(out.err, HasSubstr(c.message));
        EXPECT_THAT(out.out, testing::Not(HasSubstr("restored")));
    }
    // 100 MB given by mistake: the same kind of error, found without reading it all.
    fs::resize_file(file, 100u * 1024 * 1024);
    sim.reset_to_loader();
    const auto huge = sim.updater({"cb", "-r", "-f", file.string()});
    EXPECT_EQ(huge.status, 2);
    EXPECT_THAT(huge.err, HasSubstr("is far larger than a backup of config"));
    sim.stop();
    EXPECT_TRUE(sim.flash() == before) << "a refused restore changed the flash";
}

// A FIFO that no program writes to reads as empty: an input error once connected, not a run that
// waits forever. A pipe with a writer (a shell's process substitution) still works.
TEST(InputFile, AFifoWithoutAWriterEndsTheRunAndProcessSubstitutionWorks) {
    e2e::ModuleSim sim("4MB");
    ASSERT_FALSE(sim.port().empty());
    const auto fifo = sim.dir() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto before = sim.flash();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"cb", "-r", "-f", fifo.string()}, "holds no data"},
        {{"nvs", "-r", "-f", fifo.string()}, "holds no data"},
        {{"copy", "-r", "-p", "nvs", "-f", fifo.string()}, "the file is empty"},
        {{"flash", "-t", fifo.string()}, "the file is empty"},
        {{"flash", "-f", fifo.string(), "-p", "factory"}, "the file is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.at(0));
        sim.reset_to_loader();
        const auto out = sim.updater(c.args, std::chrono::seconds(15));
        EXPECT_EQ(out.status, 2) << out.err;
        EXPECT_THAT(out.err, HasSubstr(c.message));
    }

    const Bytes block = patterned(0x1000, 3);
    const auto backup = sim.dir() / "good.cb";
    std::ofstream(backup, std::ios::binary) << e2e::base64(block) << "\n";
    sim.reset_to_loader();
    const std::string command = std::string(UPDATER_BINARY) + " --ftdi -p " + sim.port() +
                                " cb -r -f <(cat " + backup.string() + ")";
    const auto out = e2e::run_program("/bin/bash", {"-c", command},
                                      {{"XDG_STATE_HOME", e2e::test_state_home()}});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_THAT(out.out, HasSubstr("Config block restored from /dev/fd/"));
    sim.stop();
    const auto after = sim.flash();
    EXPECT_TRUE(std::equal(block.begin(), block.end(), after.begin() + kConfigStart));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kConfigStart, before.begin()));
}

// A backup never replaces a read-only file, and never follows a link that another user planted
// in a folder anyone may write to (as /tmp). As root the other user is `nobody`.
TEST(BackupFile, ReadOnlyFilesAndOtherUsersLinksInSharedFoldersAreRefused) {
    e2e::ModuleSim sim("4MB");
    ASSERT_FALSE(sim.port().empty());
    const auto read_only = sim.dir() / "old.cb";
    std::ofstream(read_only) << "kept\n";
    ::chmod(read_only.c_str(), 0444);
    auto out = sim.updater({"cb", "-f", read_only.string()});
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_THAT(out.err, HasSubstr("Cannot write " + read_only.string()));
    EXPECT_THAT(out.err, HasSubstr("read-only"));
    EXPECT_EQ(text_of(read_only), "kept\n");

    const auto shared = sim.dir() / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const auto victim = sim.dir() / "victim";
    std::ofstream(victim) << "precious\n";
    const auto link = shared / "module.cb";
    fs::create_symlink(victim, link);
    if (::lchown(link.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "a link of another user cannot be made here (needs root): "
                     << std::strerror(errno);
    }
    sim.reset_to_loader();
    out = sim.updater({"cb", "-f", link.string()});
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_THAT(out.err, HasSubstr(link.string() + " is a symbolic link of another user"));
    EXPECT_EQ(text_of(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(link));
}

}  // namespace

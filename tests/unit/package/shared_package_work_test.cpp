// Several runs in one process, each on its own thread and module, flashing packages: each run
// keeps its own partition table, and a package is read and prepared once for all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "package/flash_command.h"
#include "package/shared_package_work.h"
#include "support/package_builder.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"

using testing_support::build_package;
using testing_support::PackageMember;
using testing_support::ProgrammerFixture;
using updater::SharedPackageWork;

namespace {

constexpr std::uint32_t MiB = 1024 * 1024;
constexpr std::uint32_t FS_START = 0x380000;
constexpr std::uint32_t FS_SIZE = 0x7F000;

// A package that fills `fs` (0x380000..0x3FEFFF) with 0x5A; `partitions` is its document's
// table change ("" for none).
std::vector<std::uint8_t> fs_package(const std::string& partitions) {
    const std::string table = partitions.empty() ? "" : R"("partitions": )" + partitions + ",";
    const std::string document =
        R"({"version": 1, )" + table + R"( "script": [["w", "fs", "fs.img"]]})";
    return build_package({
        PackageMember::text("script_4MB", document),
        PackageMember::text("script_8MB", document),
        PackageMember::bytes("fs.img", std::vector<std::uint8_t>(FS_SIZE, 0x5A)),
    });
}

std::string write_file(const testing_support::TempDir& dir, const std::string& name,
                       const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

// The work of a SharedPackageWork done as usual, counted, and slow enough that every run
// arrives while the first is still at it.
struct CountedSteps {
    std::atomic<int> reads{0};
    std::atomic<int> preparations{0};

    SharedPackageWork::Steps steps() {
        SharedPackageWork::Steps s;
        s.read = [this](const std::string& path) {
            ++reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return updater::PackageArchive::from_file(path);
        };
        s.prepare = [this](const updater::PackageArchive& package, std::uint32_t flash_size,
                           bool secure) {
            ++preparations;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return updater::prepare_package(package, flash_size, secure);
        };
        return s;
    }
};

// One flash command per module, all started at once, each on its own thread. Returns each
// run's failure message ("" for success).
std::vector<std::string> flash_at_once(std::vector<ProgrammerFixture*> modules,
                                       const std::vector<std::string>& packages,
                                       SharedPackageWork* shared) {
    std::vector<std::string> failures(modules.size());
    std::latch start(static_cast<std::ptrdiff_t>(modules.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        threads.emplace_back([&, i] {
            ProgrammerFixture& m = *modules[i];
            m.programmer->set_shared_work(shared);
            start.arrive_and_wait();
            try {
                updater::FlashOptions options;
                options.tar = packages[i];
                updater::run_flash_command(*m.programmer, m.console, options);
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return failures;
}

std::vector<std::uint8_t> slice(const ProgrammerFixture& m, std::uint32_t start,
                                std::uint32_t length) {
    return {m.fake.flash.begin() + start, m.fake.flash.begin() + start + length};
}

}  // namespace

// One package moves the configuration block into `fs` and adds a name; the other changes
// nothing. Each run writes `fs` by its own table: the first keeps the moved block, the second
// writes all of `fs`, and neither table shows the other's change.
TEST(SharedPackageWork, RunsAtOnceKeepTheirOwnPartitionTables) {
    testing_support::TempDir dir("shared-work");
    const std::string moving = write_file(
        dir, "moving.tar",
        fs_package(R"({"config": ["0x3FE000", "0x1000"], "extra": ["0x600000", "0x1000"]})"));
    const std::string plain = write_file(dir, "plain.tar", fs_package(""));
    SharedPackageWork shared_work;
    for (SharedPackageWork* shared : {static_cast<SharedPackageWork*>(nullptr), &shared_work}) {
        SCOPED_TRACE(shared == nullptr ? "each run alone" : "shared work");
        ProgrammerFixture a(4 * MiB, 4 * MiB, false);
        ProgrammerFixture b(4 * MiB, 4 * MiB, false);
        const std::vector<std::uint8_t> block(0x1000, 0xC3);
        std::copy(block.begin(), block.end(), a.fake.flash.begin() + 0x3FE000);
        std::copy(block.begin(), block.end(), b.fake.flash.begin() + 0x3FE000);

        EXPECT_EQ(flash_at_once({&a, &b}, {moving, plain}, shared),
                  (std::vector<std::string>{"", ""}));

        EXPECT_EQ(a.programmer->partitions().start("config"), 0x3FE000u);
        EXPECT_TRUE(a.programmer->check_partition("extra"));
        EXPECT_EQ(b.programmer->partitions().start("config"), 0x3FF000u);
        EXPECT_FALSE(b.programmer->check_partition("extra"));
        EXPECT_EQ(slice(a, 0x3FE000, 0x1000), block);
        EXPECT_EQ(slice(b, 0x3FE000, 0x1000), std::vector<std::uint8_t>(0x1000, 0x5A));
        EXPECT_EQ(slice(a, FS_START, 0x3FE000 - FS_START), slice(b, FS_START, 0x3FE000 - FS_START));
    }
}

// Four modules, two flash sizes, one package: one read, one preparation per flash size, and
// every module of a size ends with the same flash as a run without sharing.
TEST(SharedPackageWork, APackageIsReadOnceAndPreparedOncePerFlashSize) {
    testing_support::TempDir dir("shared-work");
    const std::string package =
        write_file(dir, "p.tar", fs_package(R"({"config": ["0x3FE000", "0x1000"]})"));
    CountedSteps counted;
    SharedPackageWork shared(counted.steps());
    ProgrammerFixture m4a(4 * MiB, 4 * MiB, false), m4b(4 * MiB, 4 * MiB, false);
    ProgrammerFixture m8a(8 * MiB, 8 * MiB, false), m8b(8 * MiB, 8 * MiB, false);
    EXPECT_EQ(
        flash_at_once({&m4a, &m8a, &m4b, &m8b}, {package, package, package, package}, &shared),
        std::vector<std::string>(4, ""));
    EXPECT_EQ(counted.reads, 1);
    EXPECT_EQ(counted.preparations, 2);

    ProgrammerFixture alone4(4 * MiB, 4 * MiB, false), alone8(8 * MiB, 8 * MiB, false);
    EXPECT_EQ(flash_at_once({&alone4, &alone8}, {package, package}, nullptr),
              std::vector<std::string>(2, ""));
    EXPECT_EQ(m4a.fake.flash, alone4.fake.flash);
    EXPECT_EQ(m4b.fake.flash, alone4.fake.flash);
    EXPECT_EQ(m8a.fake.flash, alone8.fake.flash);
    EXPECT_EQ(m8b.fake.flash, alone8.fake.flash);
    EXPECT_EQ(m4a.fake.calls_starting("write"), alone4.fake.calls_starting("write"));
    EXPECT_EQ(m8b.fake.calls_starting("write"), alone8.fake.calls_starting("write"));
}

// A failure of the shared work reaches every run that needed it, with the message a run alone
// gives; one that comes after the document's table change still changes each run's table.
TEST(SharedPackageWork, AFailureReachesEveryRunWithItsOwnMessage) {
    testing_support::TempDir dir("shared-work");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool table_changed;
        int preparations;  // none when the archive cannot be read
    };
    const std::vector<Case> cases = {
        {"not an archive", std::vector<std::uint8_t>(700, 'x'), false, 0},
        {"no script after a table change",
         build_package({PackageMember::text(
             "script_4MB", R"({"version": 1, "partitions": {"config": ["0x3FE000", "0x1000"]}})")}),
         true, 1},
        {"a member the script names is missing",
         build_package({PackageMember::text(
             "script_4MB", R"({"version": 1, "script": [["w", "fs", "absent.img"]]})")}),
         false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = write_file(dir, "bad.tar", c.bytes);
        ProgrammerFixture alone(4 * MiB, 4 * MiB, false);
        const std::string expected = flash_at_once({&alone}, {package}, nullptr)[0];
        ASSERT_FALSE(expected.empty());

        CountedSteps counted;
        SharedPackageWork shared(counted.steps());
        ProgrammerFixture a(4 * MiB, 4 * MiB, false), b(4 * MiB, 4 * MiB, false),
            d(4 * MiB, 4 * MiB, false);
        EXPECT_EQ(flash_at_once({&a, &b, &d}, {package, package, package}, &shared),
                  std::vector<std::string>(3, expected));
        EXPECT_EQ(counted.reads, 1);
        EXPECT_EQ(counted.preparations, c.preparations);
        for (const ProgrammerFixture* m : {&a, &b, &d}) {
            EXPECT_EQ(m->programmer->partitions().start("config"),
                      c.table_changed ? 0x3FE000u : 0x3FF000u);
            EXPECT_TRUE(m->fake.calls_starting("write").empty());
            EXPECT_TRUE(m->fake.calls_starting("erase").empty());
        }
    }
}

// Flashing leaves out what the module already holds (regions and 64 KiB blocks whose MD5
// matches, erases of blank regions, erases that a later write covers) and still ends with the
// flash exactly as the plain steps leave it: erase pass, writes filled to their partitions,
// boot record. The expected flash is built here from the package, independently of updater.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "e2e/module_sim.h"
#include "package_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::PackageMember;

constexpr std::uint32_t NVS = 0x9000, NVS_SIZE = 0x7000;
constexpr std::uint32_t BOOT = 0x1000, BOOT_SIZE = 0x7000;
constexpr std::uint32_t FACTORY = 0x10000, FACTORY_SIZE = 0x180000;
constexpr std::uint32_t OTADATA = 0x190000, OTADATA_SIZE = 0x1000;
constexpr std::uint32_t FS = 0x380000, FS_SIZE = 0x7F000;

Bytes pseudo_random(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

struct Images {
    Bytes boot = pseudo_random(20 * 1024, 1);  // no image header: written unchanged
    Bytes app = pseudo_random(300 * 1024, 2);  // five 64 KiB blocks and a bit, then fill
    Bytes fs = pseudo_random(40 * 1024, 3);
};

std::string package_file(const e2e::ModuleSim& sim, const Images& im, const std::string& name) {
    const std::string script = R"({"version": 1, "script": [
        ["e", "nvs"], ["e", "factory"],
        ["w", "bootloader", "boot.bin"], ["w", "factory", "app.bin"], ["w", "fs", "fs.bin"]]})";
    auto tar = testing_support::build_package(
        {PackageMember::text("script_4MB", script), PackageMember::bytes("boot.bin", im.boot),
         PackageMember::bytes("app.bin", im.app), PackageMember::bytes("fs.bin", im.fs)});
    const auto path = (sim.dir() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(tar.data()), static_cast<std::streamsize>(tar.size()));
    return path;
}

void put(Bytes& flash, std::uint32_t at, const Bytes& data, std::uint32_t filled_to) {
    std::fill_n(flash.begin() + at, filled_to, 0xFF);
    std::copy(data.begin(), data.end(), flash.begin() + at);
}

// What the plain steps leave on a module whose flash held `before`, apart from the boot record.
Bytes expected_flash(Bytes flash, const Images& im) {
    std::fill_n(flash.begin() + NVS, NVS_SIZE, 0xFF);
    put(flash, BOOT, im.boot, BOOT_SIZE);
    put(flash, FACTORY, im.app, FACTORY_SIZE);
    put(flash, FS, im.fs, FS_SIZE);
    return flash;
}

// The flash without the boot record, which the first run writes and the later ones keep.
Bytes without_otadata(Bytes flash) {
    std::fill_n(flash.begin() + OTADATA, OTADATA_SIZE, 0xEE);
    return flash;
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(FlashSkip, RepeatedAndChangedFlashesSendOnlyWhatDiffersAndEndAsThePlainSteps) {
    e2e::ModuleSim sim("4MB", {}, 0x00);  // nothing blank: every erase and write is needed
    Images im;
    Bytes before = sim.flash();

    auto first = sim.updater({"-v", "flash", "-t", package_file(sim, im, "a.tar")});
    ASSERT_EQ(first.status, 0) << first.err;
    const Bytes after_first = sim.flash();
    EXPECT_EQ(without_otadata(after_first), without_otadata(expected_flash(before, im)));
    // The record selects factory (second word 1) and names the image length.
    EXPECT_EQ(after_first[OTADATA + 4], 1);
    EXPECT_EQ(after_first[OTADATA + 12] | after_first[OTADATA + 13] << 8, 300 * 1024 & 0xFFFF);
    EXPECT_TRUE(has(first.out, "Skipped erasing 0x10000..0x190000: the write to factory"))
        << first.out;
    // NVS is erased twice (in the erase pass and after it): the second time it reads blank.
    EXPECT_TRUE(has(first.out, "Skipped 0x9000..0x10000: already on the module")) << first.out;
    EXPECT_FALSE(has(first.out, "Skipped 0x10000")) << first.out;

    // Again, unchanged: nothing is written or erased, and the flash stays as it is.
    sim.reset_to_loader();
    auto second = sim.updater({"-v", "flash", "-t", package_file(sim, im, "a.tar")});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(sim.flash(), after_first);
    for (const char* line : {"Skipped 0x9000..0x10000: already on the module",
                             "Skipped 0x1000..0x8000: already on the module",
                             "Skipped 0x10000..0x190000: already on the module",
                             "Skipped 0x380000..0x3ff000: already on the module",
                             "Skipped 0x190000..0x191000: already on the module"}) {
        EXPECT_TRUE(has(second.out, line)) << line << "\n" << second.out;
    }
    EXPECT_FALSE(has(second.out, "Wrote ")) << second.out;

    // One 4 KiB page of the application changed: only its 64 KiB block goes out.
    im.app[0x21000] ^= 0x5A;
    im.app[0x21FFF] ^= 0xA5;
    sim.reset_to_loader();
    auto third = sim.updater({"-v", "flash", "-t", package_file(sim, im, "b.tar")});
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(without_otadata(sim.flash()), without_otadata(expected_flash(before, im)));
    EXPECT_TRUE(has(third.out, "Skipped 0x10000..0x30000: already on the module")) << third.out;
    EXPECT_TRUE(has(third.out, "Skipped 0x40000..0x190000: already on the module")) << third.out;
    EXPECT_TRUE(has(third.out, "at 0x00030000 in")) << third.out;  // the one block written
}

TEST(FlashSkip, BlankModuleGetsOnlyTheBlocksThatAreNotBlank) {
    e2e::ModuleSim sim("4MB", {}, 0xFF);
    Images im;
    auto run = sim.updater({"-v", "flash", "-t", package_file(sim, im, "a.tar")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(without_otadata(sim.flash()),
              without_otadata(expected_flash(Bytes(4 << 20, 0xFF), im)));
    // The erases find blank flash; the app's fill beyond its fifth 64 KiB block is blank too.
    EXPECT_TRUE(has(run.out, "Skipped 0x9000..0x10000: already on the module")) << run.out;
    EXPECT_TRUE(has(run.out, "Skipped 0x60000..0x190000: already on the module")) << run.out;
}

TEST(FlashSkip, AFailedWriteStillLeavesTheEraseItWasGivenDone) {
    // Every attempt of the factory write fails at its start (the second, third and fourth
    // FLASH_DEFL_BEGIN: the bootloader's is the first).
    e2e::ModuleSim sim("4MB",
                       {"--fault", "error:FLASH_DEFL_BEGIN:2", "--fault",
                        "error:FLASH_DEFL_BEGIN:3", "--fault", "error:FLASH_DEFL_BEGIN:4"},
                       0x00);
    Images im;
    Bytes expected = sim.flash();
    auto run = sim.updater({"flash", "-t", package_file(sim, im, "a.tar")});
    EXPECT_EQ(run.status, 1) << run.err;
    // As with the erase done first: NVS and factory erased, the bootloader written, the file
    // system and the boot record never reached.
    std::fill_n(expected.begin() + NVS, NVS_SIZE, 0xFF);
    std::fill_n(expected.begin() + FACTORY, FACTORY_SIZE, 0xFF);
    put(expected, BOOT, im.boot, BOOT_SIZE);
    EXPECT_TRUE(sim.flash() == expected);
}

// A package of one script document and the named images, written next to the module's flash.
std::string small_package(const e2e::ModuleSim& sim, const std::string& script,
                          const std::vector<std::pair<std::string, Bytes>>& images) {
    std::vector<PackageMember> members = {PackageMember::text("script_4MB", script)};
    for (const auto& [name, bytes] : images) {
        members.push_back(PackageMember::bytes(name, bytes));
    }
    auto tar = testing_support::build_package(members);
    const auto path = (sim.dir() / "p.tar").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(tar.data()), static_cast<std::streamsize>(tar.size()));
    return path;
}

constexpr std::uint32_t OTA0 = 0x1A0000, OTA0_SIZE = 0x180000;

TEST(FlashSkip, AnEraseLeftToAWriteIsNotLostWhenTheRunStopsBeforeIt) {
    const Bytes app = pseudo_random(0x3000, 7);
    {
        // An invalid target after the erases: the script is refused before anything is erased
        // (nvs included, which the erase pass would otherwise have reached first).
        e2e::ModuleSim sim("4MB", {}, 0x00);
        const Bytes before = sim.flash();
        auto run =
            sim.updater({"flash", "-t",
                         small_package(sim,
                                       R"({"version": 1, "script": [["e", "nvs"], ["e", "ota_0"],
                               ["e", "zzz"], ["w", "ota_0", "a.bin"]]})",
                                       {{"a.bin", app}})});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("Invalid erase target zzz"), std::string::npos) << run.err;
        EXPECT_TRUE(sim.flash() == before);
    }
    {
        // The erase after it fails three times: ota_0 ends erased, as with the plain order.
        e2e::ModuleSim sim("4MB",
                           {"--fault", "error:ERASE_REGION:1", "--fault", "error:ERASE_REGION:2",
                            "--fault", "error:ERASE_REGION:3"},
                           0x00);
        Bytes expected = sim.flash();
        auto run = sim.updater(
            {"flash", "-t",
             small_package(sim,
                           R"({"version": 1, "script": [["e", "ota_0"], ["e", "0x330000", "0x1000"],
                               ["w", "ota_0", "a.bin"]]})",
                           {{"a.bin", app}})});
        EXPECT_EQ(run.status, 1) << run.err;
        std::fill_n(expected.begin() + OTA0, OTA0_SIZE, 0xFF);
        EXPECT_TRUE(sim.flash() == expected);
    }
}

TEST(FlashSkip, AnEraseIsLeftOnlyToAWriteThatCoversTheWholeSectorsItClears) {
    // The erase asks for 0x800 bytes and clears the sector 0x10000..0x10FFF; the overwrite
    // writes 0x900 bytes, so 0x10900..0x10FFF must still end erased.
    e2e::ModuleSim sim("4MB", {}, 0x00);
    const Bytes image = pseudo_random(0x900, 9);
    Bytes expected = sim.flash();
    auto run = sim.updater({"-v", "flash", "-t",
                            small_package(sim,
                                          R"({"version": 1, "script": [["e", "0x10000", "0x800"],
                           ["o", "factory", "i.bin"]]})",
                                          {{"i.bin", image}})});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(has(run.out, "Skipped erasing")) << run.out;
    std::fill_n(expected.begin() + FACTORY, 0x1000, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin() + FACTORY);
    EXPECT_EQ(without_otadata(sim.flash()), without_otadata(expected));
}

}  // namespace

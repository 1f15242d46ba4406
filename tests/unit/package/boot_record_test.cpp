/*
 * Pins the 40-byte boot record byte for byte, then checks that it lands in flash where the
 * partition table puts otadata. Two tests build the record directly; the others go through set_ota
 * and a whole package run against a fake programmer whose flash and call list can be read back. A
 * partition change has to be in the table before the record is written, since the address is
 * looked up there.
 */
#include <gtest/gtest.h>

#include <vector>

#include "package/boot_record.h"
#include "package/package_loader.h"
#include "package/script_runner.h"
#include "programmer/partitions.h"
#include "support/package_builder.h"
#include "support/programmer_fixture.h"

using testing_support::build_package;
using testing_support::PackageMember;
using testing_support::ProgrammerFixture;

namespace {

std::vector<std::uint8_t> record_bytes(bool ota, std::uint32_t size) {
    const auto record = updater::ota_data_record(ota, size);
    return {record.begin(), record.end()};
}

}  // namespace

TEST(BootRecord, WorkedExampleComesOutByteForByte) {
    // 1048576 is 0x00100000, stored low byte first as 00 00 10 00 at offset 12. The 20 leading
    // bytes, 16 bytes of 0xFF and 4 CRC bytes add up to 40.
    std::vector<std::uint8_t> expected = {0x01, 0, 0,    0,    0,    0,    0, 0, 0, 0,
                                          0,    0, 0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    expected.insert(expected.end(), 16, 0xFF);
    expected.insert(expected.end(), {0x64, 0xEC, 0x70, 0x10});
    EXPECT_EQ(record_bytes(true, 1048576), expected);
}

TEST(BootRecord, FactoryVariantDiffersInTheFlagsAndTheCrcOnly) {
    const auto ota = record_bytes(true, 0);
    const auto factory = record_bytes(false, 0);
    // The OTA record has its 1 in byte 0, the factory record in byte 4. Bytes 8 to 35 match, and
    // the CRC in bytes 36 to 39 differs because the flags do.
    EXPECT_EQ(std::vector<std::uint8_t>(factory.begin(), factory.begin() + 8),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_TRUE(std::equal(ota.begin() + 8, ota.begin() + 36, factory.begin() + 8));
    EXPECT_NE(std::vector<std::uint8_t>(ota.begin() + 36, ota.end()),
              std::vector<std::uint8_t>(factory.begin() + 36, factory.end()));
}

TEST(BootRecord, SetOtaWritesTheRecordAndFillAtTheOtadataEntry) {
    ProgrammerFixture f;
    f.programmer->partitions().merge("otadata", 0x1F0000, 0x2000);
    updater::set_ota(*f.programmer, false, 1234);

    // A single write covers the whole entry: 0x2000 is 8192 bytes, the 40 of the record followed
    // by 0xFF up to 0x1F2000.
    EXPECT_EQ(f.fake.calls_starting("write"), (std::vector<std::string>{"write 0x1f0000 8192"}));
    const auto factory = record_bytes(false, 1234);
    EXPECT_TRUE(std::equal(factory.begin(), factory.end(), f.fake.flash.begin() + 0x1F0000));
    EXPECT_TRUE(std::all_of(f.fake.flash.begin() + 0x1F0000 + 40, f.fake.flash.begin() + 0x1F2000,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(f.log, (std::vector<std::string>{"Booting from partition: <b>factory</b>"}));
    EXPECT_EQ(f.err.str(), "Setting otadata partition to boot from factory\n");
}

// A package that moves `otadata` and `config`: the boot record and the protected block follow.
TEST(BootRecord, APackageThatMovesOtadataAndConfig) {
    ProgrammerFixture f;
    std::vector<std::uint8_t> block(0x1000);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // The pattern repeats after 253 bytes, which fits neither 256 nor 4096, so a block put
        // back at an offset shifted by such a step would not compare equal.
        block[i] = static_cast<std::uint8_t>(i % 253);
    }
    std::copy(block.begin(), block.end(), f.fake.flash.begin() + 0x3FE000);

    const auto package = build_package({
        PackageMember::text("script_4MB", R"({"version": 1,
            "partitions": {"otadata": ["0x191000", "0x2000"], "config": ["0x3FE000", "0x1000"]},
            "script": [["w", "ota_0", "app"], ["w", "fs", "fs.img"]]})"),
        PackageMember::bytes("app", std::vector<std::uint8_t>(3000, 0xAB)),
        PackageMember::bytes("fs.img", std::vector<std::uint8_t>(0x7F000, 0x5A)),
    });
    updater::run_script(*f.programmer, updater::load_tar(package, *f.programmer));

    // fs now ends across the moved block: its last 4 KiB keep the block.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), f.fake.flash.begin() + 0x3FE000));
    // fs.img is 0x7F000 bytes long and runs from 0x380000 to 0x3FF000. The byte just below the
    // block shows that the write went right up to 0x3FE000.
    EXPECT_EQ(f.fake.flash[0x3FDFFF], 0x5A);
    // 3000 is the length of the app image that went to ota_0. The record is the last write of the
    // run, after both images.
    const auto record = record_bytes(true, 3000);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), f.fake.flash.begin() + 0x191000));
    EXPECT_EQ(f.fake.calls_starting("write").back(), "write 0x191000 8192");
    // The built-in otadata place is left alone.
    EXPECT_EQ(f.fake.flash[0x190000], 0xFF);
}

#include "programmer/partitions.h"

#include <gtest/gtest.h>

using namespace updater;

class PartitionsTest : public ::testing::Test {
  protected:
    void SetUp() override { PARTITIONS().reset(); }
    void TearDown() override { PARTITIONS().reset(); }
};

TEST_F(PartitionsTest, PartitionNameFindsTheFirstRowStartingAtAnOffsetAboveZero) {
    struct Case {
        std::uint32_t offset;
        const char* name;
    };
    for (const Case& c :
         {Case{0x3FF000, "config"}, Case{0x1000, "bootloader"}, Case{0x8000, "partitions"},
          Case{0, "0"}, Case{0x191000, "1642496"}, Case{0x1A0000, "ota_0"}}) {
        EXPECT_EQ(partition_name(c.offset), c.name) << c.offset;
    }
}

TEST_F(PartitionsTest, MergeReplacesInPlaceAndAppendsNewNames) {
    PARTITIONS().merge("config", 0x3FE000, 0x2000);
    PARTITIONS().merge("extra", 0x1A0000, 0x1000);
    PARTITIONS().merge("cb", 0x500000, 0x1000);
    EXPECT_EQ(
        PARTITIONS().names(" "),
        "secureboot bootloader partitions nvs factory otadata ota_0 fs config fs1 all extra cb");
    EXPECT_EQ(PARTITIONS().start("config"), 0x3FE000u);
    EXPECT_EQ(PARTITIONS().size("config"), 0x2000u);
    // A later name with the start of an earlier row is never the answer.
    EXPECT_EQ(partition_name(0x1A0000), "ota_0");
    EXPECT_TRUE(check_partition("cb"));
}

TEST_F(PartitionsTest, AliasesAreNotNames) {
    EXPECT_FALSE(check_partition("cb"));
    EXPECT_FALSE(check_partition("ota"));
    EXPECT_TRUE(check_partition("fs1"));
    EXPECT_EQ(PARTITIONS().find("ota_0")->start, 0x1A0000u);
}

TEST(ParseHex, AcceptsPrefixAndRejectsOtherText) {
    EXPECT_EQ(parse_hex("0x3FF000"), 0x3FF000u);
    EXPECT_EQ(parse_hex("3ff000"), 0x3FF000u);
    EXPECT_FALSE(parse_hex("nosuch"));
    EXPECT_FALSE(parse_hex("0x"));
    EXPECT_FALSE(parse_hex("0x100000000"));
}

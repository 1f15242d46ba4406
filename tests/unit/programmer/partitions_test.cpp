/*
 * Checks how a partition table answers lookups by offset and by name, how merges change it, and
 * how hex text becomes a number. The fixture tests start from a table with the built-in rows, so
 * their expected starts and name order depend on those rows.
 */
#include "programmer/partitions.h"

#include <gtest/gtest.h>

using namespace updater;

class PartitionsTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so one test's merges cannot reach another.
    PartitionTable table;
};

TEST_F(PartitionsTest, PartitionNameFindsTheFirstRowStartingAtAnOffsetAboveZero) {
    struct Case {
        std::uint32_t offset;
        const char* name;
    };
    // An offset without a name comes back as decimal text: 0x191000 gives "1642496". Offset 0
    // gives "0".
    for (const Case& c :
         {Case{0x3FF000, "config"}, Case{0x1000, "bootloader"}, Case{0x8000, "partitions"},
          Case{0, "0"}, Case{0x191000, "1642496"}, Case{0x1A0000, "ota_0"}}) {
        EXPECT_EQ(table.name_at(c.offset), c.name) << c.offset;
    }
}

TEST_F(PartitionsTest, MergeReplacesInPlaceAndAppendsNewNames) {
    table.merge("config", 0x3FE000, 0x2000);
    table.merge("extra", 0x1A0000, 0x1000);
    table.merge("cb", 0x500000, 0x1000);
    // The order matters here: "config" stays between "fs" and "fs1", while new names follow "all"
    // in merge order.
    EXPECT_EQ(
        table.names(" "),
        "secureboot bootloader partitions nvs factory otadata ota_0 fs config fs1 all extra cb");
    EXPECT_EQ(table.start("config"), 0x3FE000u);
    EXPECT_EQ(table.size("config"), 0x2000u);
    // A later name with the start of an earlier row is never the answer.
    EXPECT_EQ(table.name_at(0x1A0000), "ota_0");
    EXPECT_TRUE(table.contains("cb"));
}

TEST_F(PartitionsTest, AliasesAreNotNames) {
    EXPECT_FALSE(table.contains("cb"));
    EXPECT_FALSE(table.contains("ota"));
    EXPECT_TRUE(table.contains("fs1"));
    EXPECT_EQ(table.find("ota_0")->start, 0x1A0000u);
}

TEST_F(PartitionsTest, TablesAreIndependentAndTheBuiltInRowsNeverChange) {
    PartitionTable other;
    table.merge("config", 0x7FF000, 0x1000);
    table.merge("extra", 0x600000, 0x1000);
    EXPECT_EQ(other.start("config"), 0x3FF000u);
    EXPECT_FALSE(other.contains("extra"));
    EXPECT_EQ(builtin_partitions().start("config"), 0x3FF000u);
    EXPECT_EQ(builtin_partitions().names(" "), other.names(" "));
    // Reset must undo both kinds of merge, the moved "config" and the added "extra".
    table.reset();
    EXPECT_EQ(table.names(" "), builtin_partitions().names(" "));
    EXPECT_EQ(table.start("config"), 0x3FF000u);
}

TEST(ParseHex, AcceptsPrefixAndRejectsOtherText) {
    EXPECT_EQ(parse_hex("0x3FF000"), 0x3FF000u);
    EXPECT_EQ(parse_hex("3ff000"), 0x3FF000u);
    EXPECT_FALSE(parse_hex("nosuch"));
    EXPECT_FALSE(parse_hex("0x"));
    // This is 2^32, one more than 32 bits can hold.
    EXPECT_FALSE(parse_hex("0x100000000"));
}

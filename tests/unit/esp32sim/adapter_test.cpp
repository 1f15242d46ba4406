// The adapter models: which rates each makes, its highest, its marginal band, and what bytes
// go through in each condition.
#include <gtest/gtest.h>

#include "adapter.h"

namespace esp32sim {
namespace {

using Condition = AdapterLine::Condition;

// One row of the table: the same rate is asked of host and UART, so a result other than Clean
// comes from the adapter model and not from a mismatch of the two ends.
struct Case {
    const char* adapter;
    std::uint32_t baud;  // host and UART asked for the same rate
    Condition expected;
};

TEST(Adapter, EachModelMakesItsRatesUpToItsHighestWithItsMarginalBand) {
    const Case cases[] = {
        {"cp2102", 921600, Condition::Clean},
        {"cp2102", 460800, Condition::Clean},
        {"cp2102", 1500000, Condition::Garbled},  // served by 921600 from its table
        {"cp2102", 1000000, Condition::Garbled},
        {"cp2104", 2000000, Condition::Clean},
        {"cp2104", 3000000, Condition::Garbled},  // above its highest
        {"cp2104", 1500000, Condition::Clean},
        {"ft232r", 3000000, Condition::Clean},
        {"ft232r", 2000000, Condition::Clean},
        {"ft232r", 921600, Condition::Clean},     // 3 MHz / 3.25: 0.2 % off
        {"ft232r", 2500000, Condition::Garbled},  // between the divisors 1 and 2: none
        {"ch340", 921600, Condition::Clean},
        {"ch340", 1500000, Condition::Marginal},
        {"ch340", 2000000, Condition::Marginal},
        {"ch340", 3000000, Condition::Garbled},
        {"ch343", 3000000, Condition::Clean},
    };
    for (const Case& c : cases) {
        // No override here, so the model's own highest rate applies. ch340 is already Marginal at
        // 1500000 and still works at 2000000.
        const AdapterLine line(adapter_model(c.adapter), std::nullopt);
        EXPECT_EQ(line.condition(c.baud, c.baud), c.expected) << c.adapter << " " << c.baud;
    }
    // A model name that is not known throws; there is no silent fallback to an adapter with exact
    // rates.
    EXPECT_THROW(adapter_model("pl2303"), std::invalid_argument);
}

TEST(Adapter, MaxBaudMovesTheHighestAndPutsTheMarginalBandBelowIt) {
    // The override replaces the model's highest rate and the band moves with it: 921600 is Clean
    // on a plain ch340 but Marginal under a highest of 1000000, and 1500000 drops from Marginal to
    // Garbled.
    const AdapterLine line(adapter_model("ch340"), 1000000);
    EXPECT_EQ(line.condition(460800, 460800), Condition::Clean);
    EXPECT_EQ(line.condition(921600, 921600), Condition::Marginal);
    EXPECT_EQ(line.condition(1500000, 1500000), Condition::Garbled);
    // Without a model: exact rates, the same band.
    const AdapterLine plain(std::nullopt, 2000000);
    EXPECT_EQ(plain.condition(1500000, 1500000), Condition::Clean);
    // The highest rate itself still belongs to the band, while 1500000, three quarters of it, lies
    // below the band.
    EXPECT_EQ(plain.condition(2000000, 2000000), Condition::Marginal);
    EXPECT_EQ(plain.condition(2000000, 1900000), Condition::Garbled);
}

TEST(Adapter, WithoutOptionsOnlyTheRatesMeetingMatters) {
    const AdapterLine line;
    EXPECT_EQ(line.condition(3000000, 3000000), Condition::Clean);
    // Without a model there is no tolerance at all: a difference of one baud garbles the line.
    EXPECT_EQ(line.condition(921600, 921601), Condition::Garbled);
}

TEST(Adapter, TheMarginalBandCorruptsASeededShareBothWaysAndCleanBytesPass) {
    AdapterLine line(adapter_model("ch340"), std::nullopt);
    LineNoise noise;
    const std::vector<std::uint8_t> sent(40000, 0x5A);
    for (bool to_module : {true, false}) {
        const auto got = line.deliver(sent, 2000000, 2000000, to_module, noise);
        // Corruption changes bytes in place and loses none; the comparison by index below depends
        // on equal sizes.
        ASSERT_EQ(got.size(), sent.size());
        std::size_t corrupted = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            corrupted += got[i] != sent[i] ? 1 : 0;
        }
        // One in 400 on average: 100 of 40000, give or take.
        EXPECT_GT(corrupted, 50u);
        // The spread of the count is about 10, so 50 and 200 lie at least five spreads away from
        // the mean of 100.
        EXPECT_LT(corrupted, 200u);
    }
    EXPECT_EQ(line.deliver(sent, 921600, 921600, true, noise), sent);
    const auto garbled = line.deliver(sent, 3000000, 3000000, true, noise);
    // Each of these bytes must differ. Plain random replacements would not do, since about one in
    // 256 would equal the byte sent.
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_NE(garbled[i], sent[i]);
    }
}

TEST(Adapter, ALineThatWorsensTurnsMarginalAboveMillionBaudAfterItsBytes) {
    AdapterLine line(adapter_model("ch343"), std::nullopt, 1000);
    LineNoise noise;
    EXPECT_EQ(line.condition(3000000, 3000000), Condition::Clean);
    // These bytes only use up the budget of 1000 given to the constructor. They count although
    // 115200 is a clean rate, and the thousandth is enough to turn the line.
    line.deliver(std::vector<std::uint8_t>(1000, 0), 115200, 115200, true, noise);
    EXPECT_EQ(line.condition(3000000, 3000000), Condition::Marginal);
    EXPECT_EQ(line.condition(921600, 921600), Condition::Clean);
}

}  // namespace
}  // namespace esp32sim

// The ideal timeline: the lower bound the benchmark compares runs with.
#include <gtest/gtest.h>

#include "busy_clock.h"

namespace esp32sim {
namespace {

using std::chrono::milliseconds;

TEST(IdealTimeline, CountsBitTimesWorkAndOnlyTheBackgroundWorkThatOutlastsTheLine) {
    BusyClock c(false);           // nothing sleeps; the timeline is kept all the same
    c.line(11520, 115200, true);  // 1 s at 115200 (10 bits a byte)
    c.line(9216, 921600, false);  // 0.1 s at 921600
    c.work(milliseconds(50));     // before a reply: adds in full
    c.background(milliseconds(300));
    c.line(18432, 921600, true);  // 0.2 s of the next block hides 0.2 s of that work
    c.settle();                   // the next command waits for the remaining 0.1 s
    LinkStats s = c.stats();
    EXPECT_EQ(s.bytes_from_host, 11520u + 18432u);
    EXPECT_EQ(s.bytes_to_host, 9216u);
    EXPECT_EQ(s.line_time, milliseconds(1300));
    EXPECT_EQ(s.flash_time, milliseconds(350));
    EXPECT_EQ(s.ideal_time, milliseconds(1450));
}

TEST(IdealTimeline, BackgroundWorkStillRunningAtTheEndCounts) {
    BusyClock c(false);
    c.background(milliseconds(40));
    c.background(milliseconds(40));  // queued behind the first
    c.line(921, 921600, true);       // 10 ms
    EXPECT_EQ(c.stats().ideal_time, milliseconds(80));
}

}  // namespace
}  // namespace esp32sim

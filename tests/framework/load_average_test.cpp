// One-, five- and fifteen-minute averages of events per tick.

#include <cmath>

#include <gtest/gtest.h>

#include "cf_load_average.h"

namespace {

// Three averages are driven from one count of pending events: add() gathers events, and tick()
// folds the count into each average and clears it. Each e is the share of an average kept per tick
// and each w, 1 - e, the weight of the new count; e1 is exp(-1/60), so sixty ticks make up its
// period. The cases derive their expected values from these constants, and also pin the cut-off
// that zeroes an idle average and the strict comparison in below().
constexpr double e1 = 0.9834714538216175, w1 = 0.01652854617838251;
constexpr double e5 = 0.9966722160545233, w5 = 0.0033277839454767255;
constexpr double e15 = 0.9988895059442793, w15 = 0.0011104940557207232;

TEST(LoadAverage, FirstTickFromANewRecord)
{
    cf_load_average_t load;
    EXPECT_EQ(load.av_1min(), 0.0);
    EXPECT_FALSE(load.has_pending());
    load.add(60);
    load.add(40);
    EXPECT_TRUE(load.has_pending());
    load.tick();
    EXPECT_FALSE(load.has_pending());
    EXPECT_EQ(load.av_1min(), 100 * 0.01652854617838251);
    EXPECT_EQ(load.av_5min(), 100 * 0.0033277839454767255);
    EXPECT_EQ(load.av_15min(), 100 * 0.0011104940557207232);
}

// Each tick is av * e + (n * (1 - e)) with the product rounded first and
// the sum made in one fused multiply-add: bit for bit on every platform.
TEST(LoadAverage, FollowsTheFusedArithmeticExactly)
{
    const unsigned counts[] = {7, 0, 1000, 3, 3, 0, 0, 123456789, 1, 0, 42};
    cf_load_average_t load;
    double a1 = 0, a5 = 0, a15 = 0;
    for (const unsigned n : counts) {
        load.add(n);
        load.tick();
        // A plain a1 * e1 + n * w1 would round the first product too and could differ in the last
        // bit, which EXPECT_EQ would report.
        a1 = std::fma(a1, e1, n * w1);
        a5 = std::fma(a5, e5, n * w5);
        a15 = std::fma(a15, e15, n * w15);
        EXPECT_EQ(load.av_1min(), a1) << n;
        EXPECT_EQ(load.av_5min(), a5) << n;
        EXPECT_EQ(load.av_15min(), a15) << n;
    }
}

TEST(LoadAverage, ConstantLoadConvergesShortestPeriodFirst)
{
    cf_load_average_t load;
    // After 2000 ticks the 1-minute average is short of 10 by about 3e-14, the 5-minute one by
    // 0.013 and the 15-minute one by 1.1, hence the order checked below.
    for (int i = 0; i < 2000; ++i) {
        load.add(10);
        load.tick();
    }
    EXPECT_NEAR(load.av_1min(), 10.0, 1e-9);
    EXPECT_GT(load.av_1min(), load.av_5min());
    EXPECT_GT(load.av_5min(), load.av_15min());
    for (int i = 0; i < 20000; ++i) {
        load.add(10);
        load.tick();
    }
    EXPECT_NEAR(load.av_5min(), 10.0, 1e-9);
    EXPECT_NEAR(load.av_15min(), 10.0, 1e-6);
}

TEST(LoadAverage, IdleAveragesDropToExactlyZero)
{
    cf_load_average_t load;
    load.add(1000);
    load.tick();
    // Decay alone would leave the 1-minute average at about 37% of its value after 60 idle ticks,
    // so exact zero needs a cut-off by count.
    for (int idle = 1; idle <= 900; ++idle) {
        // An add of 0 is no event.
        load.add(0);
        load.tick();
        EXPECT_EQ(load.av_1min() == 0.0, idle >= 60) << idle;
        EXPECT_EQ(load.av_5min() == 0.0, idle >= 300) << idle;
        EXPECT_EQ(load.av_15min() == 0.0, idle >= 900) << idle;
    }
}

TEST(LoadAverage, AnEventRestartsTheIdleCount)
{
    cf_load_average_t load;
    load.add(500);
    load.tick();
    // 100 idle ticks are past the 1-minute cut-off of 60 but short of the 5-minute one of 300.
    for (int i = 0; i < 100; ++i)
        load.tick();
    ASSERT_EQ(load.av_1min(), 0.0);
    const double five = load.av_5min();
    ASSERT_GT(five, 0.0);

    load.add(10);
    load.tick();
    EXPECT_EQ(load.av_1min(), 10 * w1);
    EXPECT_EQ(load.av_5min(), std::fma(five, e5, 10 * w5));
    // The idle count starts again: 59 quiet ticks keep the 1-minute average.
    for (int i = 0; i < 59; ++i)
        load.tick();
    EXPECT_GT(load.av_1min(), 0.0);
    load.tick();
    EXPECT_EQ(load.av_1min(), 0.0);
}

TEST(LoadAverage, BelowNeedsEveryAverageUnderTheLimit)
{
    cf_load_average_t load;
    EXPECT_TRUE(load.below(0.001));
    // A new record's averages equal 0.0, and equal is not below.
    EXPECT_FALSE(load.below(0.0));
    load.add(100);
    load.tick();
    // 1-minute 1.65..., 5-minute 0.33..., 15-minute 0.11...
    EXPECT_FALSE(load.below(1.0));
    EXPECT_FALSE(load.below(100 * w1));
    EXPECT_TRUE(load.below(1.7));
}

} // namespace

// The calibration's arithmetic on a fake counter: a round's ratio is the
// chain's additions per tick of its shortest trial.
#include "chain.h"
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(Calibration, RatioIsAdditionsPerTickOfTheShortestTrial)
{
    struct round_case {
        const char *what;
        int shortest_trial;
        std::uint64_t shortest_ticks;
        double ratio;
    };
    // The other trials take 4000000 ticks, and the round's first and last
    // readings lie far apart.
    const round_case CASES[] = {
        {"first trial shortest, 2.5 cycles per tick", 0, 800000, 2.5},
        {"last trial shortest, half a cycle per tick", CHAIN_TRIALS - 1, 4000000 - 1,
         2000000.0 / 3999999},
        {"a middle trial, 1.25 cycles per tick", 7, 1600000, 1.25},
    };
    for (const round_case &c : CASES) {
        SCOPED_TRACE(c.what);
        fake = {};
        std::uint64_t now = 1000;
        fake.tsc_readings.push_back(now);
        for (int trial = 0; trial < CHAIN_TRIALS; ++trial) {
            now += 500;
            fake.tsc_readings.push_back(now);
            now += trial == c.shortest_trial ? c.shortest_ticks : 4000000;
            fake.tsc_readings.push_back(now);
        }
        fake.tsc_readings.push_back(now + 500);
        round_result result = measure_round(CHAIN_TRIALS);
        EXPECT_DOUBLE_EQ(result.ratio, c.ratio);
        EXPECT_EQ(fake.tsc_reads, fake.tsc_readings.size());
    }
}

TEST(Calibration, MedianOfRounds)
{
    struct median_case {
        std::vector<double> values;
        double median;
    };
    const median_case CASES[] = {
        {{1.5}, 1.5},
        {{1.7, 1.2, 1.5}, 1.5},
        {{2.0, 1.0, 4.0, 3.0}, 2.5},
    };
    for (median_case c : CASES) {
        EXPECT_DOUBLE_EQ(sorted_median(c.values.data(), static_cast<int>(c.values.size())),
                         c.median);
    }
}

} // namespace

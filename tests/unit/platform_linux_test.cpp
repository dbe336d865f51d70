// The Linux platform's performance counter against the system's monotonic
// clock: the frequency it reports is the rate at which it advances, so that
// the harness's nanoseconds are nanoseconds.
#include "platform.h"

#include <gtest/gtest.h>

#include <time.h>

namespace
{

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(LinuxPlatform, TheCounterAdvancesByItsFrequencyPerSecond)
{
    std::int64_t frequency = 0;
    query_performance_frequency(&frequency);
    ASSERT_GT(frequency, 0);

    // The clock's interval encloses the counter's, so a preemption in between
    // can only make the counter's share smaller; the bounds are loose enough
    // for a busy machine and still far from a wrong power of ten.
    double clock_start = monotonic_seconds();
    std::int64_t counter_start, counter_end;
    query_performance_counter(&counter_start);
    timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    query_performance_counter(&counter_end);
    double clock_seconds = monotonic_seconds() - clock_start;

    double counted_seconds =
        static_cast<double>(counter_end - counter_start) / static_cast<double>(frequency);
    EXPECT_GT(counted_seconds / clock_seconds, 0.25);
    EXPECT_LT(counted_seconds / clock_seconds, 1.01);
}

} // namespace

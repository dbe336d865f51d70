/*
 * Each trial brackets one kernel call with two nested clocks, the time-stamp counter inside the
 * performance counter. The smallest delta of each is kept on its own, so the two minima may come
 * from different trials.
 */
#include "harness.h"

void measure(kernel_fn kernel, const char *label)
{
    // Volatile, so each call reads its argument from memory and the compiler cannot fold the
    // kernel for a known constant.
    volatile std::int32_t n = KERNEL_N;
    // Written after every call so that no call can be dropped; never read.
    [[maybe_unused]] volatile std::int64_t sink = 0;
    std::int64_t min_tsc = INT64_MAX;
    std::int64_t min_qpc = INT64_MAX;
    std::int64_t frequency = 0;

    for (int trial = 0; trial < TRIALS; ++trial) {
        set_thread_priority(PRIORITY_TIME_CRITICAL);
        std::int64_t qpc_start, qpc_end;
        query_performance_counter(&qpc_start);
        std::uint64_t tsc_start = start_timed_window();
        sink = kernel(n);
        std::uint64_t tsc_end = stop_timed_window();
        query_performance_counter(&qpc_end);
        query_performance_frequency(&frequency);

        auto tsc_delta = static_cast<std::int64_t>(tsc_end - tsc_start);
        std::int64_t qpc_delta = qpc_end - qpc_start;
        if (tsc_delta < min_tsc)
            min_tsc = tsc_delta;
        if (qpc_delta < min_qpc)
            min_qpc = qpc_delta;
    }

    print_result_line(label, min_tsc, min_qpc, frequency);
}

/*
 * Finds core cycles per counter tick by timing a chain of additions whose length in cycles is
 * known, and the counter's rate by setting a whole round against the monotonic clock.
 */
#include "chain.h"

#include "platform.h"

#include <algorithm>
#include <time.h>

std::uint64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000 +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void run_chain()
{
    std::uint64_t value = 0;
    std::uint64_t blocks = CHAIN_BLOCKS;
    // Written in assembly so the compiler cannot fold the sum; each add waits for the previous
    // result.
    asm volatile("1:\n\t"
                 ".rept %c2\n\t"
                 "add $1, %0\n\t"
                 ".endr\n\t"
                 "dec %1\n\t"
                 "jnz 1b"
                 : "+r"(value), "+r"(blocks)
                 : "i"(ADDITIONS_PER_BLOCK)
                 : "cc");
}

round_result measure_round(int trials)
{
    std::int64_t best_ticks = INT64_MAX;
    std::uint64_t round_start_ns = monotonic_ns();
    std::uint64_t round_start_tsc = read_tsc();
    for (int trial = 0; trial < trials; ++trial) {
        std::uint64_t start = start_timed_window();
        run_chain();
        std::uint64_t end = stop_timed_window();
        best_ticks = std::min(best_ticks, static_cast<std::int64_t>(end - start));
    }
    double ticks = static_cast<double>(read_tsc() - round_start_tsc);
    double ns = static_cast<double>(monotonic_ns() - round_start_ns);
    // 2000000 additions in a best of 1000000 ticks give ratio 2; ticks per nanosecond times 1000
    // are MHz.
    return {static_cast<double>(CHAIN_ADDITIONS) / static_cast<double>(best_ticks),
            ticks / ns * 1000.0};
}

// count must be above 0. The caller reads minimum and maximum from the array's ends afterwards.
double sorted_median(double *values, int count)
{
    std::sort(values, values + count);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/*
 * A chain of known length in core cycles is timed in ticks, and the quotient is the core's clock
 * relative to the counter. measure_round brackets those trials with both clocks to get the
 * counter's own rate as well.
 */
#include "chain.h"

#include "platform.h"

#include <algorithm>

std::uint64_t monotonic_ns()
{
    std::int64_t count, frequency;
    query_performance_counter(&count);
    query_performance_frequency(&frequency);
    // Whole seconds and the remainder are scaled apart, since count * 1000000000 would soon
    // overflow. At 10 MHz, count 25000001 gives 2000000000 + 500000100 ns.
    return static_cast<std::uint64_t>(count / frequency * 1000000000 +
                                      count % frequency * 1000000000 / frequency);
}

void run_chain(std::uint64_t blocks)
{
    std::uint64_t value = 0;
    // The count is decremented before it is tested, so blocks must be at least 1; 0 would wrap
    // around.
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

std::int64_t best_ticks(void (*run)(std::uint64_t blocks), std::uint64_t blocks, int trials)
{
    std::int64_t best = INT64_MAX;
    for (int trial = 0; trial < trials; ++trial) {
        std::uint64_t start = start_timed_window();
        run(blocks);
        std::uint64_t end = stop_timed_window();
        best = std::min(best, static_cast<std::int64_t>(end - start));
    }
    return best;
}

double cycles_per_tick(std::uint64_t blocks, int trials)
{
    return static_cast<double>(ADDITIONS_PER_BLOCK * blocks) /
           static_cast<double>(best_ticks(run_chain, blocks, trials));
}

round_result measure_round(int trials)
{
    std::uint64_t round_start_ns = monotonic_ns();
    std::uint64_t round_start_tsc = read_tsc();
    double ratio = cycles_per_tick(CHAIN_BLOCKS, trials);
    double ticks = static_cast<double>(read_tsc() - round_start_tsc);
    double ns = static_cast<double>(monotonic_ns() - round_start_ns);
    // Ticks per nanosecond times 1000 is MHz: 3 ticks per ns are 3000 MHz.
    return {ratio, ticks / ns * 1000.0};
}

// Needs at least one value; afterwards the array's ends are the minimum and maximum, which the
// calibration reads for its spread.
double sorted_median(double *values, int count)
{
    std::sort(values, values + count);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

// Every kernel against the sum over -n..n, for the instruction-set target
// that this executable's kernels were built for; skipped on a processor
// that cannot run them.
#include "kernels.h"

#include <gtest/gtest.h>

namespace
{

bool processor_runs_the_kernels()
{
#if KERNEL_TARGET_SSE42
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
#elif KERNEL_TARGET_AVX
    return __builtin_cpu_supports("avx");
#else
    return true;
#endif
}

struct kernel_entry {
    const char *name;
    kernel_fn kernel;
    bool sums_in_32_bits;
};

const kernel_entry KERNELS[] = {
    {"sum_abs64", sum_abs64, false},
    {"sum_absx64", sum_absx64, false},
    {"sum_abs", sum_abs, true},
    {"sum_absx", sum_absx, true},
    {"sum_abs64_unroll0", sum_abs64_unroll0, false},
    {"sum_absx64_unroll0", sum_absx64_unroll0, false},
    {"sum_abs_unroll0", sum_abs_unroll0, true},
    {"sum_absx_unroll0", sum_absx_unroll0, true},
    {"sum_abs64_novector", sum_abs64_novector, false},
    {"sum_absx64_novector", sum_absx64_novector, false},
    {"sum_abs_novector", sum_abs_novector, true},
    {"sum_absx_novector", sum_absx_novector, true},
};

// n(n+1) exactly in 64 bits; in 32 bits wrapped modulo 2^32, read as signed.
struct sum_case {
    std::int32_t n;
    std::int64_t sum_64_bit;
    std::int64_t sum_32_bit;
};

const sum_case SUMS[] = {
    {-2147483647, 0, 0},
    {-5, 0, 0},
    {-1, 0, 0},
    {0, 0, 0},
    {1, 2, 2},
    {2, 6, 6},
    {3, 12, 12},
    // 9 and 15 elements: one and seven left over after a loop of eight.
    {4, 20, 20},
    {7, 56, 56},
    // The last n whose sum fits 32 bits, and the first that wraps.
    {46340, 2147441940, 2147441940},
    {46341, 2147534622, -2147432674},
    {KERNEL_N, 1000001000000, -726379968},
};

TEST(Kernels, EachReturnsTheSumOfAbsoluteValuesOverMinusNToN)
{
    if (!processor_runs_the_kernels())
        GTEST_SKIP() << "the processor lacks the kernels' instruction set";
    for (const kernel_entry &entry : KERNELS)
        for (const sum_case &sum : SUMS) {
            std::int64_t expected = entry.sums_in_32_bits ? sum.sum_32_bit : sum.sum_64_bit;
            EXPECT_EQ(entry.kernel(sum.n), expected) << entry.name << "(" << sum.n << ")";
            EXPECT_EQ(entry.kernel(sum.n), expected) << entry.name << "(" << sum.n << ") again";
        }
}

} // namespace

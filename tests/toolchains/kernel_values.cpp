// Prints every kernel's result for a fixed table of n, one "name n value" line
// each, so that the builds of different toolchains can be compared.
#include "kernels.h"

#include <cinttypes>
#include <cstdio>

namespace
{

struct named_kernel {
    const char *name;
    kernel_fn kernel;
};

const named_kernel KERNELS[] = {
    {"sum_abs64", sum_abs64},
    {"sum_absx64", sum_absx64},
    {"sum_abs", sum_abs},
    {"sum_absx", sum_absx},
    {"sum_abs64_unroll0", sum_abs64_unroll0},
    {"sum_absx64_unroll0", sum_absx64_unroll0},
    {"sum_abs_unroll0", sum_abs_unroll0},
    {"sum_absx_unroll0", sum_absx_unroll0},
    {"sum_abs64_novector", sum_abs64_novector},
    {"sum_absx64_novector", sum_absx64_novector},
    {"sum_abs_novector", sum_abs_novector},
    {"sum_absx_novector", sum_absx_novector},
};

// Around zero, odd and even counts for the vector tails, the edge of the
// 32-bit sum, and the measured n.
const std::int32_t NS[] = {-5, -1, 0,  1,  2,  3,     4,     5,     6,     7,
                           8,  9,  15, 16, 17, 46340, 46341, 65535, 65536, KERNEL_N};

} // namespace

int main()
{
    for (const named_kernel &entry : KERNELS)
        for (std::int32_t n : NS)
            std::printf("%s %" PRId32 " %" PRId64 "\n", entry.name, n, entry.kernel(n));
    return 0;
}

/*
 * Turns a CPU number's text into a one-bit affinity mask; read_cpu enforces the range 0 to 63 that
 * the shift in bind_to_cpu needs.
 */
#include "cpu_option.h"
#include "platform.h"

#include <cstdint>

namespace
{
constexpr int MASK_CPUS = 64;
constexpr int MAX_DIGITS = 2;
} // namespace

int read_cpu(const char *text)
{
    int cpu = 0;
    int digits = 0;
    for (; *text; ++text, ++digits) {
        // Stopping at a third digit keeps cpu from overflowing: "007" fails here, "64" at the
        // range check below.
        if (*text < '0' || *text > '9' || digits == MAX_DIGITS)
            return -1;
        cpu = cpu * 10 + (*text - '0');
    }
    return digits > 0 && cpu < MASK_CPUS ? cpu : -1;
}

bool bind_to_cpu(int cpu)
{
    return set_thread_affinity_mask(std::uint64_t{1} << cpu);
}

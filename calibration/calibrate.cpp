// How many core cycles pass per time-stamp-counter tick on CPU 0, after the
// same kind of warm-up that the benchmark runs: rounds of chain trials
// (chain.h), their median and spread.
#include "chain.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <sched.h>

constexpr int ROUNDS = 9;
constexpr std::uint64_t WARMUP_NS = 1000000000;
constexpr std::uint32_t HYPERVISOR_PRESENT = 1u << 31;
constexpr std::uint32_t HYPERVISOR_LEAF = 0x40000000;

void print_hypervisor()
{
    if ((read_cpuid(1, 0).ecx & HYPERVISOR_PRESENT) == 0) {
        std::printf("hypervisor: none\n");
        return;
    }
    cpuid_registers vendor = read_cpuid(HYPERVISOR_LEAF, 0);
    char name[13] = {};
    std::memcpy(name, &vendor.ebx, 4);
    std::memcpy(name + 4, &vendor.ecx, 4);
    std::memcpy(name + 8, &vendor.edx, 4);
    std::printf("hypervisor: %s\n", name[0] ? name : "present, unnamed");
}

int main()
{
    cpu_set_t cpu_zero;
    CPU_ZERO(&cpu_zero);
    CPU_SET(0, &cpu_zero);
    if (sched_setaffinity(0, sizeof cpu_zero, &cpu_zero) != 0) {
        std::perror("cannot bind to CPU 0");
        return 1;
    }
    std::printf(
        "calibration on CPU %d: chains of %llu dependent additions, best of %d trials, %d rounds\n",
        sched_getcpu(), static_cast<unsigned long long>(CHAIN_ADDITIONS), TRIALS, ROUNDS);
    print_hypervisor();

    for (std::uint64_t start = monotonic_ns(); monotonic_ns() - start < WARMUP_NS;)
        run_chain();

    double ratios[ROUNDS];
    double rates[ROUNDS];
    for (int round = 0; round < ROUNDS; ++round) {
        round_result result = measure_round();
        ratios[round] = result.ratio;
        rates[round] = result.tsc_mhz;
        std::printf("round %d: %.4f core cycles per tick, counter %.2f MHz\n", round + 1,
                    result.ratio, result.tsc_mhz);
    }
    double ratio = sorted_median(ratios, ROUNDS);
    double spread = (ratios[ROUNDS - 1] - ratios[0]) / ratio * 100.0;
    std::printf("ratio: %.4f (median of %d rounds; min %.4f, max %.4f, spread %.2f%%)\n", ratio,
                ROUNDS, ratios[0], ratios[ROUNDS - 1], spread);
    std::printf("counter rate: %.2f MHz\n", sorted_median(rates, ROUNDS));
    return 0;
}

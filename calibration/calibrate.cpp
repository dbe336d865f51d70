// How many core cycles pass per time-stamp-counter tick on CPU 0 (or --cpu's), after the
// same kind of warm-up that the benchmark runs: rounds of chain trials
// (chain.h), their median and spread. With --brief it takes a tenth of a
// second, short enough to run beside every run of a deliverable, just before
// and just after it.
#include "chain.h"
#include "cpu_option.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <sched.h>

struct calibration_plan {
    int trials;
    int rounds;
    std::uint64_t warmup_ns;
};
constexpr calibration_plan FULL_PLAN = {CHAIN_TRIALS, 9, 1000000000};
// Beside a run the core is warm already; a short warm-up brings it back from
// the report's own pause between runs.
constexpr calibration_plan BRIEF_PLAN = {BRIEF_CHAIN_TRIALS, 5, 30000000};
constexpr int MAX_ROUNDS = FULL_PLAN.rounds;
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

int main(int argc, char **argv)
{
    bool brief = false;
    int cpu = 0;
    for (int n = 1; n < argc; ++n) {
        if (std::strcmp(argv[n], "--brief") == 0 && !brief)
            brief = true;
        else if (std::strcmp(argv[n], "--cpu") == 0 && n + 1 < argc && read_cpu(argv[n + 1]) >= 0)
            cpu = read_cpu(argv[++n]);
        else {
            std::fprintf(stderr, "usage: calibrate [--brief] [--cpu N]\n");
            return 2;
        }
    }
    const calibration_plan plan = brief ? BRIEF_PLAN : FULL_PLAN;
    if (!bind_to_cpu(cpu)) {
        std::fprintf(stderr, "cannot bind to CPU %d\n", cpu);
        return 1;
    }
    std::printf(
        "calibration on CPU %d: chains of %llu dependent additions, best of %d trials, %d rounds\n",
        sched_getcpu(), static_cast<unsigned long long>(CHAIN_ADDITIONS), plan.trials, plan.rounds);
    print_hypervisor();

    for (std::uint64_t start = monotonic_ns(); monotonic_ns() - start < plan.warmup_ns;)
        run_chain(CHAIN_BLOCKS);

    double ratios[MAX_ROUNDS];
    double rates[MAX_ROUNDS];
    for (int round = 0; round < plan.rounds; ++round) {
        round_result result = measure_round(plan.trials);
        ratios[round] = result.ratio;
        rates[round] = result.tsc_mhz;
        std::printf("round %d: %.4f core cycles per tick, counter %.2f MHz\n", round + 1,
                    result.ratio, result.tsc_mhz);
    }
    double ratio = sorted_median(ratios, plan.rounds);
    double spread = (ratios[plan.rounds - 1] - ratios[0]) / ratio * 100.0;
    std::printf("ratio: %.4f (median of %d rounds; min %.4f, max %.4f, spread %.2f%%)\n", ratio,
                plan.rounds, ratios[0], ratios[plan.rounds - 1], spread);
    std::printf("counter rate: %.2f MHz\n", sorted_median(rates, plan.rounds));
    return 0;
}

// How many core cycles pass per time-stamp-counter tick on CPU 0, after the
// same kind of warm-up that the benchmark runs. Each addition of a dependent
// chain waits for the one before it and so takes one core cycle: additions
// divided by ticks is the ratio. The counter's own rate comes from the
// monotonic clock. With --brief it takes a tenth of a second, short enough
// to run beside every run of a deliverable, just before and just after it.
#include "platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <time.h>

constexpr std::uint64_t ADDITIONS_PER_BLOCK = 100;
constexpr std::uint64_t CHAIN_BLOCKS = 20000;
constexpr std::uint64_t CHAIN_ADDITIONS = ADDITIONS_PER_BLOCK * CHAIN_BLOCKS;
// A chain hit by an interrupt or another task is longer, so each round takes
// its shortest trial, as the benchmark's harness does.
struct calibration_plan {
    int trials;
    int rounds;
    std::uint64_t warmup_ns;
};
constexpr calibration_plan FULL_PLAN = {20, 9, 1000000000};
// Beside a run the core is warm already; a short warm-up brings it back from
// the report's own pause between runs.
constexpr calibration_plan BRIEF_PLAN = {10, 5, 30000000};
constexpr int MAX_ROUNDS = FULL_PLAN.rounds;
constexpr std::uint32_t HYPERVISOR_PRESENT = 1u << 31;
constexpr std::uint32_t HYPERVISOR_LEAF = 0x40000000;

struct round_result {
    double ratio;
    double tsc_mhz;
};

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
    return {static_cast<double>(CHAIN_ADDITIONS) / static_cast<double>(best_ticks),
            ticks / ns * 1000.0};
}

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

// Sorts the values as it goes.
double sorted_median(double *values, int count)
{
    std::sort(values, values + count);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv)
{
    const bool brief = argc == 2 && std::strcmp(argv[1], "--brief") == 0;
    if (argc > 1 && !brief) {
        std::fprintf(stderr, "usage: calibrate [--brief]\n");
        return 2;
    }
    const calibration_plan plan = brief ? BRIEF_PLAN : FULL_PLAN;
    cpu_set_t cpu_zero;
    CPU_ZERO(&cpu_zero);
    CPU_SET(0, &cpu_zero);
    if (sched_setaffinity(0, sizeof cpu_zero, &cpu_zero) != 0) {
        std::perror("cannot bind to CPU 0");
        return 1;
    }
    std::printf(
        "calibration on CPU %d: chains of %llu dependent additions, best of %d trials, %d rounds\n",
        sched_getcpu(), static_cast<unsigned long long>(CHAIN_ADDITIONS), plan.trials, plan.rounds);
    print_hypervisor();

    for (std::uint64_t start = monotonic_ns(); monotonic_ns() - start < plan.warmup_ns;)
        run_chain();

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

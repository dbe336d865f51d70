// The calibration's chain: dependent additions timed by the time-stamp
// counter in the benchmark's timed window, which give the core cycles per
// tick. Portable: the clock it reads beside the counter is the platform's.
#pragma once

#include <cstdint>

constexpr std::uint64_t ADDITIONS_PER_BLOCK = 100;
constexpr std::uint64_t CHAIN_BLOCKS = 20000;
constexpr std::uint64_t CHAIN_ADDITIONS = ADDITIONS_PER_BLOCK * CHAIN_BLOCKS;
// A chain hit by an interrupt or another task is longer, so each round takes
// its shortest trial, as the benchmark's harness does.
constexpr int CHAIN_TRIALS = 20;
// Beside a run the core is warm already: fewer trials do.
constexpr int BRIEF_CHAIN_TRIALS = 10;

struct round_result {
    // Core cycles per tick: each addition of the chain waits for the one
    // before it and so takes one core cycle.
    double ratio;
    // The counter's rate over the round, by the monotonic clock.
    double tsc_mhz;
};

// The platform's performance counter in nanoseconds.
std::uint64_t monotonic_ns();
// Blocks of ADDITIONS_PER_BLOCK dependent additions.
void run_chain(std::uint64_t blocks);
// The fewest ticks that one of trials runs of run(blocks) takes in the timed
// window.
std::int64_t best_ticks(void (*run)(std::uint64_t blocks), std::uint64_t blocks, int trials);
// Core cycles per tick by the shortest of trials chains of blocks.
double cycles_per_tick(std::uint64_t blocks, int trials);
round_result measure_round(int trials);
// Sorts the values as it goes.
double sorted_median(double *values, int count);

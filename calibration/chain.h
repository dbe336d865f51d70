// The calibration's measurement: chains of dependent additions timed by the
// time-stamp counter in the benchmark's timed window.
#pragma once

#include <cstdint>

constexpr std::uint64_t ADDITIONS_PER_BLOCK = 100;
constexpr std::uint64_t CHAIN_BLOCKS = 20000;
constexpr std::uint64_t CHAIN_ADDITIONS = ADDITIONS_PER_BLOCK * CHAIN_BLOCKS;
// A chain hit by an interrupt or another task is longer, so each round takes
// its shortest trial, as the benchmark's harness does.
constexpr int TRIALS = 20;
// Beside a run the core is warm already: fewer trials do.
constexpr int BRIEF_TRIALS = 10;

struct round_result {
    // Core cycles per tick: each addition of the chain waits for the one
    // before it and so takes one core cycle.
    double ratio;
    // The counter's rate over the round, by the monotonic clock.
    double tsc_mhz;
};

std::uint64_t monotonic_ns();
void run_chain();
round_result measure_round(int trials);
// Sorts the values as it goes.
double sorted_median(double *values, int count);

#pragma once

#include <cstdint>

constexpr std::int64_t WARMUP_ITERATIONS = 3300000000;

// Increments of the warm-up, readable by tests after a run.
extern volatile std::int64_t warmup_counter;

// Binds, warms up and runs the deliverable's plan; the result is the exit
// status.
int run_benchmark();

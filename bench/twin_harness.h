// The twins' measurement in place of the deliverable's (twin_harness.cpp),
// built for the deliverable's target like the harness.
#pragma once

#include "harness.h"

#include <cstddef>
#include <cstdint>

// The core's clock beside each measurement's calls: core cycles per tick, by
// the shortest of BLOCK_CLOCK_TRIALS chains of BLOCK_CLOCK_BLOCKS blocks of
// additions (calibration/chain.h). A million core cycles for the clocks
// before and after the calls together: a millisecond at 1 GHz.
constexpr std::uint64_t BLOCK_CLOCK_BLOCKS = 1000;
constexpr int BLOCK_CLOCK_TRIALS = 5;

// The call record, one line after the result line: "calls: clock B A tsc T1
// ... T100 qpc Q1 ... Q100 frequency F" (docs/internals.md, "Measurement
// twins"), at most CALL_RECORD_CAPACITY - 1 characters.
constexpr std::size_t CALL_RECORD_CAPACITY = 8192;
void print_call_record(const double (&clock)[2], const std::int64_t (&tsc)[TRIALS],
                       const std::int64_t (&qpc)[TRIALS], std::int64_t frequency);

// The twins' measurement: their link wraps the driver's call of measure (the
// linker's --wrap of TAVIK_MEASURE_SYMBOL, the call's linker name), so that
// the driver's plan comes here. The trials are the deliverable's, timed in
// the same window (a test compares the two windows' instructions); the
// result line is the same; after it, the call record keeps every call's
// ticks and the core's clock, by the calibration's chain, just before and
// just after the calls.
#include "twin_harness.h"
#include "chain.h"
#include "harness.h"
#include "platform.h"

#include <algorithm>
#include <cstdio>

#define TAVIK_WRAPPED(prefix) prefix TAVIK_MEASURE_SYMBOL

void wrapped_measure(kernel_fn kernel, const char *label) asm(TAVIK_WRAPPED("__wrap_"));

namespace
{

// Each appends one field to the record, cut where the record is full.
void append_text(char *record, std::size_t &length, const char *text)
{
    int written = std::snprintf(record + length, CALL_RECORD_CAPACITY - length, "%s", text);
    length = std::min(length + static_cast<std::size_t>(written), CALL_RECORD_CAPACITY - 1);
}

void append_ratio(char *record, std::size_t &length, double ratio)
{
    int written = std::snprintf(record + length, CALL_RECORD_CAPACITY - length, " %.6f", ratio);
    length = std::min(length + static_cast<std::size_t>(written), CALL_RECORD_CAPACITY - 1);
}

void append_ticks(char *record, std::size_t &length, std::int64_t ticks)
{
    int written = std::snprintf(record + length, CALL_RECORD_CAPACITY - length, " %lld",
                                static_cast<long long>(ticks));
    length = std::min(length + static_cast<std::size_t>(written), CALL_RECORD_CAPACITY - 1);
}

} // namespace

void print_call_record(const double (&clock)[2], const std::int64_t (&tsc)[TRIALS],
                       const std::int64_t (&qpc)[TRIALS], std::int64_t frequency)
{
    char record[CALL_RECORD_CAPACITY];
    std::size_t length = 0;
    append_text(record, length, "calls: clock");
    append_ratio(record, length, clock[0]);
    append_ratio(record, length, clock[1]);
    append_text(record, length, " tsc");
    for (std::int64_t ticks : tsc)
        append_ticks(record, length, ticks);
    append_text(record, length, " qpc");
    for (std::int64_t ticks : qpc)
        append_ticks(record, length, ticks);
    append_text(record, length, " frequency");
    append_ticks(record, length, frequency);
    console_printf("%s\n", record);
}

void wrapped_measure(kernel_fn kernel, const char *label)
{
    double clock[2];
    clock[0] = cycles_per_tick(BLOCK_CLOCK_BLOCKS, BLOCK_CLOCK_TRIALS);

    volatile std::int32_t n = KERNEL_N;
    // Written after every call so that no call can be dropped; never read.
    [[maybe_unused]] volatile std::int64_t sink = 0;
    std::int64_t min_tsc = INT64_MAX;
    std::int64_t min_qpc = INT64_MAX;
    std::int64_t tsc[TRIALS];
    std::int64_t qpc[TRIALS];
    std::int64_t frequency = 0;
    // The calls are recorded by an index in memory, so that the loop's own
    // count and the registers it holds across the call stay those of the
    // deliverable's harness: the window is to be the same instructions.
    volatile int recorded = 0;

    for (int trial = 0; trial < TRIALS; ++trial) {
        set_thread_priority(PRIORITY_TIME_CRITICAL);
        std::int64_t qpc_start, qpc_end;
        query_performance_counter(&qpc_start);
        std::uint64_t tsc_start = start_timed_window();
        sink = kernel(n);
        std::uint64_t tsc_end = stop_timed_window();
        query_performance_counter(&qpc_end);
        query_performance_frequency(&frequency);

        auto tsc_delta = static_cast<std::int64_t>(tsc_end - tsc_start);
        std::int64_t qpc_delta = qpc_end - qpc_start;
        if (tsc_delta < min_tsc)
            min_tsc = tsc_delta;
        if (qpc_delta < min_qpc)
            min_qpc = qpc_delta;
#ifdef __clang__
        // Clang keeps this minimum in memory in the deliverable's harness; in
        // a register here it would push the start's low half out of its own.
        asm volatile("" : "+m"(min_qpc));
#endif
        tsc[recorded] = tsc_delta;
        qpc[recorded] = qpc_delta;
        recorded = recorded + 1;
    }

    clock[1] = cycles_per_tick(BLOCK_CLOCK_BLOCKS, BLOCK_CLOCK_TRIALS);
    print_result_line(label, min_tsc, min_qpc, frequency);
    print_call_record(clock, tsc, qpc, frequency);
}

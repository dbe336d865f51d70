/*
 * Binds the thread, spins through the warm-up, then hands the plan's entries to measure in table
 * order.
 */
#include "driver.h"

#include "harness.h"
#include "plan.h"
#include "platform.h"

#if TAVIK_INTRODUCTION
#include "banner.h"
#endif

volatile std::int64_t warmup_counter;

int run_benchmark()
{
    warmup_counter = 0;
    set_thread_affinity_mask(1);
#if TAVIK_INTRODUCTION
    print_introduction();
#endif
    set_priority_class(PRIORITY_CLASS_HIGH);
    console_printf("Kern fuer Turbo Mode ein paar s hochfahren\n");
    for (std::int64_t i = 0; i < WARMUP_ITERATIONS; ++i)
        warmup_counter = warmup_counter + 1;
    console_printf("ok, Messung startet\n");
    for (int entry = 0; entry < PLAN_SIZE; ++entry)
        measure(PLAN[entry].kernel, PLAN[entry].label);
    // measure leaves the thread at time-critical priority, so it is lowered here once the plan is
    // done.
    set_thread_priority(PRIORITY_NORMAL);
    return 0;
}

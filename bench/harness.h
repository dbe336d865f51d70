#pragma once

#include "kernels.h"
#include "platform.h"

constexpr int TRIALS = 100;

// Times TRIALS calls of the kernel and prints the label's result line; leaves
// the thread at time-critical priority.
void measure(kernel_fn kernel, const char *label);

// The result line: the shortest call's ticks of each counter per element, the
// counter's in nanoseconds at its frequency. Inline in its caller, so that the
// harness's code is one function.
[[gnu::always_inline]] inline void print_result_line(const char *label, std::int64_t min_tsc,
                                                     std::int64_t min_qpc, std::int64_t frequency)
{
    constexpr double ELEMENTS = static_cast<double>(ELEMENT_COUNT);
    double clocks = static_cast<double>(min_tsc) / ELEMENTS;
    double ns =
        static_cast<double>(min_qpc) / ELEMENTS / static_cast<double>(frequency) * 1000000000.0;
    console_printf("%s %4.2f Clocks %f ns\n", label, clocks, ns);
}

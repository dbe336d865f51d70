#pragma once

#include "kernels.h"

constexpr int TRIALS = 100;

// Times TRIALS calls of the kernel and prints the label's result line; leaves
// the thread at time-critical priority.
void measure(kernel_fn kernel, const char *label);

/*
 * The table of kernels and labels that the driver walks.
 */
#pragma once

#include "kernels.h"

struct plan_entry {
    kernel_fn kernel;
    const char *label;
};

extern const plan_entry PLAN[];
extern const int PLAN_SIZE;

// The basic plan, or with TAVIK_EXTENDED_PLAN the extended plan, whose first
// four entries are the basic plan.
#include "plan.h"

#define MEASUREMENT(kernel, function, group, label) {kernel, label},
#if TAVIK_EXTENDED_PLAN
#define EXTENDED_MEASUREMENT MEASUREMENT
#else
#define EXTENDED_MEASUREMENT(kernel, function, group, label)
#endif

const plan_entry PLAN[] = {
#include "measurements.def"
};

const int PLAN_SIZE = sizeof PLAN / sizeof PLAN[0];

// The basic plan, or with TAVIK_EXTENDED_PLAN the extended plan, whose first
// four entries are the basic plan.
#include "plan.h"

const plan_entry PLAN[] = {
    {sum_abs64, "_abs64 Unroll: default   :"},
    {sum_absx64, "absx64 Unroll: default   :"},
    {sum_abs, "abs    Unroll: default   :"},
    {sum_absx, "absx   Unroll: default   :"},
#if TAVIK_EXTENDED_PLAN
    {sum_abs64_unroll0, "_abs64 Unroll(0)         :"},
    {sum_absx64_unroll0, "absx64 Unroll(0)         :"},
    {sum_abs_unroll0, "abs    Unroll(0)         :"},
    {sum_absx_unroll0, "absx   Unroll(0)         :"},
    {sum_abs64_novector, "_abs64 Unroll(0) novector:"},
    {sum_absx64_novector, "absx64 Unroll(0) novector:"},
    {sum_abs_novector, "abs    Unroll(0) novector:"},
    {sum_absx_novector, "absx   Unroll(0) novector:"},
#endif
};

const int PLAN_SIZE = sizeof PLAN / sizeof PLAN[0];

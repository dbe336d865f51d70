// Unroll(0) novector group: neither unrolled nor vectorised.
#include "loops.h"

DEFINE_SUM64(sum_abs64_novector, _abs64, std::int64_t, LOOP_NO_UNROLL_NO_VECTOR)
DEFINE_SUM64(sum_absx64_novector, absx64, std::int64_t, LOOP_NO_UNROLL_NO_VECTOR)
DEFINE_SUM32(sum_abs_novector, abs, LOOP_NO_UNROLL_NO_VECTOR)
DEFINE_SUM32(sum_absx_novector, absx, LOOP_NO_UNROLL_NO_VECTOR)

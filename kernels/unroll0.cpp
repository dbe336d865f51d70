// Unroll(0) group: unrolling forbidden, vectorising allowed.
#include "loops.h"

// The one 64-bit kernel that counts in 32 bits, widening each index.
DEFINE_SUM64(sum_abs64_unroll0, _abs64, std::int32_t, LOOP_NO_UNROLL)
DEFINE_SUM64(sum_absx64_unroll0, absx64, std::int64_t, LOOP_NO_UNROLL)
DEFINE_SUM32(sum_abs_unroll0, abs, LOOP_NO_UNROLL)
DEFINE_SUM32(sum_absx_unroll0, absx, LOOP_NO_UNROLL)

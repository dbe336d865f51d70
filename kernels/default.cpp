// Default group: the loops carry no directive.
#include "loops.h"

DEFINE_SUM64(sum_abs64, _abs64, std::int64_t, )
DEFINE_SUM64(sum_absx64, absx64, std::int64_t, )
DEFINE_SUM32(sum_abs, abs, )
DEFINE_SUM32(sum_absx, absx, )

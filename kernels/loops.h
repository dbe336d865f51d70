// The kernels' loops, written once; each directive group's unit defines its
// kernels with its own directive in front of the loop. The first index is -n
// negated at 32 bits, and a 32-bit sum wraps in unsigned arithmetic.
#pragma once

#include "kernels.h"

#if defined(__clang__)
#define LOOP_NO_UNROLL _Pragma("clang loop unroll(disable) interleave_count(1)")
#define LOOP_NO_UNROLL_NO_VECTOR                                                                   \
    _Pragma("clang loop unroll(disable) interleave_count(1) vectorize(disable)")
#else
// GCC has no per-loop no-vectorise directive: the novector unit is built with
// vectorisation switched off instead.
#define LOOP_NO_UNROLL _Pragma("GCC unroll 1")
#define LOOP_NO_UNROLL_NO_VECTOR _Pragma("GCC unroll 1")
#endif

#define DEFINE_SUM32(name, absolute, directive)                                                    \
    std::int64_t name(std::int32_t n)                                                              \
    {                                                                                              \
        std::uint32_t sum = 0;                                                                     \
        directive for (std::int32_t i = -n; i <= n; ++i) sum += absolute(i);                       \
        return static_cast<std::int32_t>(sum);                                                     \
    }

#define DEFINE_SUM64(name, absolute, index_type, directive)                                        \
    std::int64_t name(std::int32_t n)                                                              \
    {                                                                                              \
        std::int64_t sum = 0;                                                                      \
        directive for (index_type i = -n; i <= n; ++i) sum += absolute(i);                         \
        return sum;                                                                                \
    }

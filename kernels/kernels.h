// The absolute-value functions and the twelve kernels that sum them over
// -n..n; every kernel is a kernel_fn.
#pragma once

#include <cstdint>
#include <stdlib.h>

#ifndef _WIN32
// glibc offers the runtime library's 64-bit absolute value as llabs.
#define _abs64 llabs
#endif

using kernel_fn = std::int64_t (*)(std::int32_t n);

constexpr std::int32_t KERNEL_N = 1000000;
constexpr std::int64_t ELEMENT_COUNT = 2 * std::int64_t{KERNEL_N} + 1;

inline std::int32_t absx(std::int32_t x)
{
    return x < 0 ? -x : x;
}

inline std::int64_t absx64(std::int64_t x)
{
    return x < 0 ? -x : x;
}

#define MEASUREMENT(kernel, function, group, label) std::int64_t kernel(std::int32_t n);
#define EXTENDED_MEASUREMENT MEASUREMENT
#include "measurements.def"
#undef MEASUREMENT
#undef EXTENDED_MEASUREMENT

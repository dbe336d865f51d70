/*
 * Checks absx and absx64 against short tables of exact results, out to the largest magnitudes
 * whose negation still fits the type.
 */
#include "kernels.h"

#include <gtest/gtest.h>

namespace
{

TEST(AbsoluteValue, NegatesNegativeValuesOnly)
{
    struct case_32 {
        std::int32_t x, expected;
    };
    // INT32_MIN is left out because its absolute value, 2147483648, has no 32-bit signed
    // representation.
    const case_32 CASES_32[] = {
        {0, 0}, {-7, 7}, {7, 7}, {-INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}};
    for (const case_32 &c : CASES_32)
        EXPECT_EQ(absx(c.x), c.expected) << "absx(" << c.x << ")";

    struct case_64 {
        std::int64_t x, expected;
    };
    // 2^40 would be lost if a value passed through 32 bits.
    const case_64 CASES_64[] = {{0, 0},
                                {-7, 7},
                                {7, 7},
                                {std::int64_t{INT32_MIN}, 2147483648},
                                {-(std::int64_t{1} << 40), std::int64_t{1} << 40},
                                {-INT64_MAX, INT64_MAX},
                                {INT64_MAX, INT64_MAX}};
    for (const case_64 &c : CASES_64)
        EXPECT_EQ(absx64(c.x), c.expected) << "absx64(" << c.x << ")";
}

} // namespace

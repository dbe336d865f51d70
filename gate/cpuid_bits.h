// The processor's feature bits that the processor gate, the measurement
// twins' check and the core probes read, by their number in the register that
// reports them. One list for all, so that they cannot disagree on where a
// feature lies; in
// a namespace of their own, since tests keep their own list under the same
// names.
#pragma once

#include <cstdint>

constexpr std::uint32_t STRUCTURED_FEATURES_LEAF = 7;
constexpr std::uint32_t HIGHEST_EXTENDED_LEAF = 0x80000000;
constexpr std::uint32_t EXTENDED_FEATURES_LEAF = 0x80000001;

namespace cpuid_bits
{

// Leaf 1 ECX.
constexpr int SSE3 = 0;
constexpr int PCLMULQDQ = 1;
constexpr int SSSE3 = 9;
constexpr int FMA = 12;
constexpr int SSE41 = 19;
constexpr int SSE42 = 20;
constexpr int MOVBE = 22;
constexpr int POPCNT = 23;
constexpr int AES = 25;
constexpr int OSXSAVE = 27;
constexpr int AVX = 28;
constexpr int F16C = 29;
// Leaf 7 (ECX = 0) EBX.
constexpr int BMI1 = 3;
constexpr int HLE = 4;
constexpr int AVX2 = 5;
constexpr int BMI2 = 8;
constexpr int RTM = 11;
// Leaf 0x80000001 ECX.
constexpr int LZCNT = 5;
// Leaf 0x80000001 EDX.
constexpr int RDTSCP = 27;
// XCR0: the operating system saves the SSE and the AVX registers.
constexpr int XCR0_SSE = 1;
constexpr int XCR0_AVX = 2;

} // namespace cpuid_bits

constexpr bool has_feature(std::uint64_t bits, int bit)
{
    return (bits >> bit) & 1;
}

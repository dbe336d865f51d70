// The processor's own instructions, inline so that the timed window holds
// nothing but the instructions themselves.
#pragma once

#include <cstdint>

inline void serialize()
{
    std::uint32_t scratch[4];
    asm volatile("cpuid"
                 : "=a"(scratch[0]), "=b"(scratch[1]), "=c"(scratch[2]), "=d"(scratch[3])
                 : "a"(0)
                 : "memory");
}

inline std::uint64_t read_tsc()
{
    std::uint32_t low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high) : : "memory");
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

inline std::uint64_t read_tscp()
{
    std::uint32_t low, high, aux;
    asm volatile("rdtscp" : "=a"(low), "=d"(high), "=c"(aux) : : "memory");
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

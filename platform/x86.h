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

inline bool cpuid_available()
{
    constexpr std::uint64_t ID_FLAG = std::uint64_t{1} << 21;
    std::uint64_t original, toggled;
    // The pushes go below the red zone, where the compiler may keep data of
    // its own; lea leaves the flags alone.
    asm volatile("lea -128(%%rsp), %%rsp\n\t"
                 "pushfq\n\t"
                 "popq %0\n\t"
                 "movq %0, %1\n\t"
                 "xorq %2, %1\n\t"
                 "pushq %1\n\t"
                 "popfq\n\t"
                 "pushfq\n\t"
                 "popq %1\n\t"
                 "pushq %0\n\t"
                 "popfq\n\t"
                 "lea 128(%%rsp), %%rsp"
                 : "=&r"(original), "=&r"(toggled)
                 : "r"(ID_FLAG)
                 : "cc");
    return ((original ^ toggled) & ID_FLAG) != 0;
}

inline cpuid_registers read_cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    cpuid_registers result;
    asm volatile("cpuid"
                 : "=a"(result.eax), "=b"(result.ebx), "=c"(result.ecx), "=d"(result.edx)
                 : "a"(leaf), "c"(subleaf));
    return result;
}

inline std::uint64_t read_xcr0()
{
    std::uint32_t low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

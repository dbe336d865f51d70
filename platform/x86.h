// The processor's own instructions: inline, so that the timed window holds
// nothing but the instructions themselves, or linked from a replacement in
// tests. The identification ones serve the processor gate.
#pragma once

#include <cstdint>

struct cpuid_registers {
    std::uint32_t eax, ebx, ecx, edx;
};

#ifdef TAVIK_REPLACED_PLATFORM
void serialize();
std::uint64_t read_tsc();
std::uint64_t read_tscp();
// Whether the flags register's ID bit can be toggled, which is how a
// processor shows that it has CPUID.
bool cpuid_available();
cpuid_registers read_cpuid(std::uint32_t leaf, std::uint32_t subleaf);
// Executed only where CPUID reports OSXSAVE: it faults elsewhere.
std::uint64_t read_xcr0();
#else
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
#endif

// The timed window: the difference of start_timed_window() and
// stop_timed_window() is the time-stamp ticks of the code between them, with
// no earlier or later instruction overlapping it.
//
// - CPUID before RDTSC: RDTSC is not serialising and could read the counter
//   while earlier instructions are still in flight, or before they start.
//   CPUID waits for every earlier instruction to complete and lets no later
//   one start before it ends, so the window opens on an empty pipeline.
// - RDTSCP at the end: it reads the counter only after every earlier
//   instruction, the last of the timed code among them, has completed.
//   RDTSCP raises an invalid-opcode fault on a processor without it (CPUID
//   0x80000001 EDX bit 27); older emulated models such as Conroe and Nehalem
//   lack it, which is why the tests run them as "Conroe,+rdtscp".
// - CPUID after RDTSCP: RDTSCP does not hold back later instructions, so the
//   code after the window could start executing before the counter is read.
//
// Clobbers: CPUID overwrites EAX, EBX, ECX and EDX, so all four are outputs
// (into scratch nobody reads); RDTSC delivers EDX:EAX; RDTSCP also writes the
// auxiliary value into ECX, an output for the same reason. The "memory"
// clobber of all three keeps the compiler from moving a load or store, such
// as the read of the kernel's argument or the store of its result, across
// them: the processor's fences order nothing the compiler has already moved.
inline std::uint64_t start_timed_window()
{
    serialize();
    return read_tsc();
}

inline std::uint64_t stop_timed_window()
{
    std::uint64_t end = read_tscp();
    serialize();
    return end;
}

#include "gate.h"

#include "cpuid_bits.h"
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::uint32_t feature_level;
std::uint32_t processor_extensions;

using namespace cpuid_bits;

namespace
{

constexpr std::uint32_t FAMILY_P6 = 6;
constexpr std::uint32_t FAMILY_NETBURST = 15;

bool genuine_intel(const cpuid_registers &leaf0)
{
    char vendor[12];
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    return std::memcmp(vendor, "GenuineIntel", sizeof vendor) == 0;
}

std::uint32_t p6_level(std::uint32_t ecx)
{
    std::uint32_t level = LEVEL_BASIC;
    if (has_feature(ecx, SSE3))
        level = LEVEL_SSE3;
    if (has_feature(ecx, SSSE3))
        level = LEVEL_SSSE3;
    if (has_feature(ecx, MOVBE))
        level = LEVEL_MOVBE;
    if (has_feature(ecx, SSE41))
        level = LEVEL_SSE41;
    if (has_feature(ecx, SSE42) && has_feature(ecx, POPCNT))
        level = LEVEL_SSE42_POPCNT;
    if (has_feature(ecx, AES) && has_feature(ecx, PCLMULQDQ))
        level = LEVEL_AES_PCLMULQDQ;
    return level;
}

// A refusal that does not reach standard output would end as silently as a
// crash: the line on standard error says why, the status stays the refusal's.
[[noreturn]] void end_refused()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        std::fprintf(stderr, OUTPUT_FAILURE_FORMAT, std::strerror(errno));
    std::exit(EXIT_REFUSED);
}

[[noreturn]] void refuse_processor()
{
    // Message 47 gets a buffer of its own: the next lookup reuses the
    // catalogue's.
    static char allowed[MESSAGE_CAPACITY];
    print_message(0, 0);
    print_message(MESSAGE_NOT_BUILT_FOR_PROCESSOR, 0);
    std::strncpy(allowed, message_text(MESSAGE_SSE42_PROCESSORS), sizeof allowed - 1);
    print_message(MESSAGE_ALLOWED_PROCESSORS, 1, allowed);
    print_message(0, 0);
    end_refused();
}

[[noreturn]] void refuse_system()
{
    print_message(0, 0);
    print_message(MESSAGE_NOT_BUILT_FOR_SYSTEM, 0);
    print_message(MESSAGE_VERIFY_AVX, 0);
    print_message(0, 0);
    end_refused();
}

} // namespace

processor_registers read_processor_registers()
{
    processor_registers registers{};
    if (!cpuid_available())
        return registers;
    registers.leaf0 = read_cpuid(0, 0);
    registers.leaf1 = read_cpuid(1, 0);
    // Leaves 7 and 0x80000001 are read, as leaf 1 is, without a look at the
    // highest leaves: this is the classification the gated deliverables are
    // defined by. Beyond the highest leaf CPUID answers with another leaf's
    // data (Intel's, the highest basic leaf's), which can only raise the level
    // to LEVEL_AVX2 on a processor that already has usable AVX; no gate asks
    // for more than LEVEL_AVX, so no stray answer admits a processor.
    registers.leaf7 = read_cpuid(STRUCTURED_FEATURES_LEAF, 0);
    registers.extended = read_cpuid(EXTENDED_FEATURES_LEAF, 0);
    if (has_feature(registers.leaf1.ecx, OSXSAVE))
        registers.xcr0 = read_xcr0();
    return registers;
}

std::uint32_t level_of_registers(const processor_registers &registers)
{
    const cpuid_registers &leaf1 = registers.leaf1;
    if (registers.leaf0.eax == 0 || !genuine_intel(registers.leaf0))
        return LEVEL_BASIC;
    std::uint32_t family = (leaf1.eax >> 8) & 0xf;
    if (family == FAMILY_NETBURST)
        return has_feature(leaf1.ecx, SSE3) ? LEVEL_SSE3 : LEVEL_BASIC;
    if (family != FAMILY_P6)
        return LEVEL_BASIC;

    std::uint32_t level = p6_level(leaf1.ecx);
    auto xcr0 = static_cast<std::uint32_t>(registers.xcr0);
    if (!has_feature(leaf1.ecx, OSXSAVE) || !has_feature(xcr0, XCR0_SSE) ||
        !has_feature(xcr0, XCR0_AVX) || !has_feature(leaf1.ecx, AVX))
        return level;
    level = has_feature(leaf1.ecx, F16C) ? LEVEL_AVX_F16C : LEVEL_AVX;

    const cpuid_registers &leaf7 = registers.leaf7;
    if (has_feature(leaf7.ebx, AVX2) && has_feature(leaf7.ebx, BMI1) &&
        has_feature(leaf7.ebx, BMI2) && has_feature(registers.extended.ecx, LZCNT) &&
        has_feature(leaf1.ecx, FMA) && has_feature(leaf7.ebx, HLE) && has_feature(leaf7.ebx, RTM))
        level = LEVEL_AVX2;
    return level;
}

void classify_processor()
{
    processor_registers registers = read_processor_registers();
    feature_level = level_of_registers(registers);
    processor_extensions = registers.leaf1.ecx;
}

void processor_gate(std::uint32_t required_level, refusal_form form,
                    std::uint32_t required_extensions)
{
    if (feature_level == 0)
        classify_processor();
    // The level alone would admit a processor that faults in the code.
    if (feature_level >= required_level &&
        (processor_extensions & required_extensions) == required_extensions)
        return;
    if (form == PROCESSOR_REFUSAL)
        refuse_processor();
    refuse_system();
}

#include "twin.h"

#include "x86.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace
{

enum feature_register { LEAF1_ECX, EXTENDED_EDX };

struct feature {
    const char *name;
    feature_register where;
    std::uint32_t bit;
};

// The extensions that each target lets the code generator use anywhere:
// -msse4.2 brings SSE3 to SSE4.2, -mpopcnt POPCNT; -mavx brings SSE3 to
// SSE4.2 and AVX, which the system must save (OSXSAVE, then XCR0). The
// harness reads the counter with RDTSCP whatever the target.
constexpr feature BASELINE_FEATURES[] = {{"RDTSCP", EXTENDED_EDX, 27}};
constexpr feature SSE42_FEATURES[] = {
    {"SSE3", LEAF1_ECX, 0},    {"SSSE3", LEAF1_ECX, 9},   {"SSE4.1", LEAF1_ECX, 19},
    {"SSE4.2", LEAF1_ECX, 20}, {"POPCNT", LEAF1_ECX, 23}, {"RDTSCP", EXTENDED_EDX, 27},
};
constexpr feature AVX_FEATURES[] = {
    {"SSE3", LEAF1_ECX, 0},       {"SSSE3", LEAF1_ECX, 9}, {"SSE4.1", LEAF1_ECX, 19},
    {"SSE4.2", LEAF1_ECX, 20},    {"AVX", LEAF1_ECX, 28},  {"OSXSAVE", LEAF1_ECX, 27},
    {"RDTSCP", EXTENDED_EDX, 27},
};
constexpr std::uint32_t HIGHEST_EXTENDED_LEAF = 0x80000000, EXTENDED_FEATURES_LEAF = 0x80000001;
constexpr std::uint32_t OSXSAVE_BIT = 27;
// XCR0 bit 1: SSE state, bit 2: AVX state.
constexpr std::uint64_t XCR0_SSE_AVX = 0x6;
constexpr std::size_t LINE_CAPACITY = 256;

void add_name(const char *name, int count, char *text, std::size_t capacity)
{
    std::size_t used = std::strlen(text);
    std::snprintf(text + used, capacity - used, "%s%s", count > 0 ? ", " : "", name);
}

template <typename Char> bool same_text(const Char *text, const char *expected)
{
    for (; *expected; ++text, ++expected)
        if (*text != static_cast<Char>(*expected))
            return false;
    return *text == 0;
}

template <typename Char> int cpu_of(int argc, const Char *const *argv)
{
    if (argc <= 1)
        return 0;
    if (argc != 3 || !same_text(argv[1], "--cpu") || argv[2][0] == 0)
        return -1;
    int cpu = 0;
    for (const Char *digit = argv[2]; *digit; ++digit) {
        if (*digit < '0' || *digit > '9')
            return -1;
        cpu = cpu * 10 + static_cast<int>(*digit - '0');
        if (cpu > TWIN_HIGHEST_CPU)
            return -1;
    }
    return cpu;
}

} // namespace

int requested_cpu(int argc, const char *const *argv)
{
    return cpu_of(argc, argv);
}

int requested_cpu(int argc, const wchar_t *const *argv)
{
    return cpu_of(argc, argv);
}

void twin_usage()
{
    std::fprintf(stderr, "usage: a measurement twin takes no arguments, or --cpu N (0 to %d)\n",
                 TWIN_HIGHEST_CPU);
    std::exit(TWIN_USAGE_STATUS);
}

twin_registers read_twin_registers()
{
    twin_registers registers{};
    if (!cpuid_available() || read_cpuid(0, 0).eax < 1)
        return registers;
    registers.has_leaf1 = true;
    registers.leaf1_ecx = read_cpuid(1, 0).ecx;
    if (registers.leaf1_ecx & (std::uint32_t{1} << OSXSAVE_BIT))
        registers.xcr0 = read_xcr0();
    if (read_cpuid(HIGHEST_EXTENDED_LEAF, 0).eax >= EXTENDED_FEATURES_LEAF) {
        registers.has_extended_leaf = true;
        registers.extended_edx = read_cpuid(EXTENDED_FEATURES_LEAF, 0).edx;
    }
    return registers;
}

int missing_features(twin_target target, const twin_registers &registers, char *text,
                     std::size_t capacity)
{
    text[0] = '\0';
    const feature *features = target == TWIN_AVX     ? AVX_FEATURES
                              : target == TWIN_SSE42 ? SSE42_FEATURES
                                                     : BASELINE_FEATURES;
    std::size_t count = target == TWIN_AVX     ? std::size(AVX_FEATURES)
                        : target == TWIN_SSE42 ? std::size(SSE42_FEATURES)
                                               : std::size(BASELINE_FEATURES);
    int missing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bit = std::uint32_t{1} << features[i].bit;
        bool present = features[i].where == LEAF1_ECX
                           ? registers.has_leaf1 && (registers.leaf1_ecx & bit)
                           : registers.has_extended_leaf && (registers.extended_edx & bit);
        if (!present)
            add_name(features[i].name, missing++, text, capacity);
    }
    bool osxsave = registers.has_leaf1 && (registers.leaf1_ecx & (std::uint32_t{1} << OSXSAVE_BIT));
    if (target == TWIN_AVX && osxsave && (registers.xcr0 & XCR0_SSE_AVX) != XCR0_SSE_AVX)
        add_name("XCR0 SSE and AVX state", missing++, text, capacity);
    return missing;
}

void twin_check(twin_target target)
{
    char names[LINE_CAPACITY];
    if (missing_features(target, read_twin_registers(), names, sizeof names) == 0)
        return;
    std::fprintf(
        stderr, "measurement twin: the processor lacks %s, which the measured code needs\n", names);
    std::exit(TAVIK_TWIN_REFUSED_STATUS);
}

#include "twin_check.h"

#include "cpuid_bits.h"
#include "x86.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace cpuid_bits;

namespace
{

enum feature_register { LEAF1_ECX, EXTENDED_EDX };

struct feature {
    const char *name;
    feature_register where;
    int bit;
};

// The extensions that each target lets the code generator use anywhere:
// -msse4.2 brings SSE3 to SSE4.2, -mpopcnt POPCNT; -mavx brings SSE3 to
// SSE4.2 and AVX, which the system must save (OSXSAVE, then XCR0). The
// harness reads the counter with RDTSCP whatever the target.
constexpr feature BASELINE_FEATURES[] = {{"RDTSCP", EXTENDED_EDX, RDTSCP}};
constexpr feature SSE42_FEATURES[] = {
    {"SSE3", LEAF1_ECX, SSE3},    {"SSSE3", LEAF1_ECX, SSSE3},   {"SSE4.1", LEAF1_ECX, SSE41},
    {"SSE4.2", LEAF1_ECX, SSE42}, {"POPCNT", LEAF1_ECX, POPCNT}, {"RDTSCP", EXTENDED_EDX, RDTSCP},
};
constexpr feature AVX_FEATURES[] = {
    {"SSE3", LEAF1_ECX, SSE3},        {"SSSE3", LEAF1_ECX, SSSE3}, {"SSE4.1", LEAF1_ECX, SSE41},
    {"SSE4.2", LEAF1_ECX, SSE42},     {"AVX", LEAF1_ECX, AVX},     {"OSXSAVE", LEAF1_ECX, OSXSAVE},
    {"RDTSCP", EXTENDED_EDX, RDTSCP},
};
constexpr std::size_t LINE_CAPACITY = 256;

void add_name(const char *name, int count, char *text, std::size_t capacity)
{
    std::size_t used = std::strlen(text);
    std::snprintf(text + used, capacity - used, "%s%s", count > 0 ? ", " : "", name);
}

} // namespace

twin_registers read_twin_registers()
{
    twin_registers registers{};
    if (!cpuid_available() || read_cpuid(0, 0).eax < 1)
        return registers;
    registers.has_leaf1 = true;
    registers.leaf1_ecx = read_cpuid(1, 0).ecx;
    if (has_feature(registers.leaf1_ecx, OSXSAVE))
        registers.xcr0 = read_xcr0();
    // Unlike the gate, the twin asks the highest extended leaf first: the
    // RDTSCP bit alone decides whether it runs code that faults without
    // RDTSCP, and beyond the highest leaf CPUID answers with another leaf's
    // data (Intel's, the highest basic leaf's), whose EDX bit 27 means
    // nothing here.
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
        bool present =
            features[i].where == LEAF1_ECX
                ? registers.has_leaf1 && has_feature(registers.leaf1_ecx, features[i].bit)
                : registers.has_extended_leaf &&
                      has_feature(registers.extended_edx, features[i].bit);
        if (!present)
            add_name(features[i].name, missing++, text, capacity);
    }
    bool osxsave = registers.has_leaf1 && has_feature(registers.leaf1_ecx, OSXSAVE);
    bool state_saved =
        has_feature(registers.xcr0, XCR0_SSE) && has_feature(registers.xcr0, XCR0_AVX);
    if (target == TWIN_AVX && osxsave && !state_saved)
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

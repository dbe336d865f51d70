// The measurement twin's check on the fake platform: which features each
// target needs, read from CPUID whatever the vendor, leaf 0x80000001 read only
// where leaf 0x80000000 reaches it, XCR0 only where OSXSAVE allows it.
#include "fake_platform.h"
#include "twin.h"
#include "twin_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Bits of leaf 1's ECX. OSXSAVE has the same value as RDTSCP below, which is a bit of another
// leaf's EDX, so the two must not be mixed up.
constexpr std::uint32_t SSE3 = 1u << 0, SSSE3 = 1u << 9, SSE41 = 1u << 19, SSE42 = 1u << 20,
                        POPCNT = 1u << 23, OSXSAVE = 1u << 27, AVX = 1u << 28;
// What the SSE4.2 target needs from leaf 1. The AVX target does not ask for POPCNT, but adds AVX
// and OSXSAVE.
constexpr std::uint32_t SSE42_LEVEL = SSE3 | SSSE3 | SSE41 | SSE42 | POPCNT;
constexpr std::uint32_t RDTSCP = 1u << 27;
// "AuthenticAMD"; the check never looks at the vendor.
constexpr cpuid_registers AMD_LEAF0 = {1, 0x68747541, 0x444d4163, 0x69746e65};
// Each serves as a leaf number and as a value of highest_extended_leaf: NO_EXTENDED is the leaf
// that reports the highest one, and when it reports just itself, EXTENDED is out of reach.
constexpr std::uint32_t EXTENDED = 0x80000001, NO_EXTENDED = 0x80000000;

// One simulated processor and the exact text expected for each target: the missing names in a
// fixed order, separated by a comma and a space.
struct twin_case {
    const char *what;
    bool cpuid;
    std::uint32_t highest_leaf;
    std::uint32_t leaf1_ecx;
    std::uint64_t xcr0;
    // Leaf 0x80000000's EAX, and 0x80000001's EDX, which counts only where that reaches it.
    std::uint32_t highest_extended_leaf;
    std::uint32_t extended_edx;
    const char *sse42_missing;
    const char *avx_missing;
};

// In XCR0, bit 1 stands for the SSE state and bit 2 for the AVX state, so 0x7 has both, 0x3 lacks
// AVX and 0x5 lacks SSE. Without OSXSAVE only that name is listed, not the XCR0 state. The last
// two cases keep every feature bit set although leaf 1 or CPUID itself is absent, so a check that
// trusts those bits fails; RDTSCP then counts as missing too.
const twin_case CASES[] = {
    {"everything", true, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x7, EXTENDED, RDTSCP, "", ""},
    {"SSE4.2 without AVX", true, 1, SSE42_LEVEL, 0, EXTENDED, RDTSCP, "", "AVX, OSXSAVE"},
    {"AVX without POPCNT", true, 1, SSE3 | SSSE3 | SSE41 | SSE42 | OSXSAVE | AVX, 0x7, EXTENDED,
     RDTSCP, "POPCNT", ""},
    {"AVX state not saved", true, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x3, EXTENDED, RDTSCP, "",
     "XCR0 SSE and AVX state"},
    {"SSE state not saved", true, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x5, EXTENDED, RDTSCP, "",
     "XCR0 SSE and AVX state"},
    {"AVX without OSXSAVE", true, 1, SSE42_LEVEL | AVX, 0x7, EXTENDED, RDTSCP, "", "OSXSAVE"},
    {"everything but RDTSCP", true, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x7, EXTENDED, 0, "RDTSCP",
     "RDTSCP"},
    {"RDTSCP in a leaf beyond the highest", true, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x7, NO_EXTENDED,
     RDTSCP, "RDTSCP", "RDTSCP"},
    {"SSE3 alone", true, 1, SSE3, 0, EXTENDED, RDTSCP, "SSSE3, SSE4.1, SSE4.2, POPCNT",
     "SSSE3, SSE4.1, SSE4.2, AVX, OSXSAVE"},
    {"no leaf 1", true, 0, SSE42_LEVEL | OSXSAVE | AVX, 0x7, EXTENDED, RDTSCP,
     "SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, RDTSCP",
     "SSE3, SSSE3, SSE4.1, SSE4.2, AVX, OSXSAVE, RDTSCP"},
    {"no CPUID", false, 1, SSE42_LEVEL | OSXSAVE | AVX, 0x7, EXTENDED, RDTSCP,
     "SSE3, SSSE3, SSE4.1, SSE4.2, POPCNT, RDTSCP",
     "SSE3, SSSE3, SSE4.1, SSE4.2, AVX, OSXSAVE, RDTSCP"},
};

// Compares the whole logged text, in which leaf numbers are decimal: EXTENDED appears as
// 2147483649.
bool called(const std::string &operation)
{
    return std::any_of(fake.calls.begin(), fake.calls.end(),
                       [&](const fake_call &call) { return call.operation == operation; });
}

TEST(TwinCheck, NamesWhatEachTargetNeedsAndLacks)
{
    for (const twin_case &c : CASES) {
        fake = {};
        fake.cpuid_present = c.cpuid;
        cpuid_registers leaf0 = AMD_LEAF0;
        // Leaf 0 reports the highest standard leaf in EAX; a 0 here puts leaf 1 out of reach
        // although the fake still has contents for it.
        leaf0.eax = c.highest_leaf;
        fake.cpuid_leaves[{0, 0}] = leaf0;
        fake.cpuid_leaves[{1, 0}] = {0, 0, c.leaf1_ecx, 0};
        fake.cpuid_leaves[{NO_EXTENDED, 0}] = {c.highest_extended_leaf, 0, 0, 0};
        fake.cpuid_leaves[{EXTENDED, 0}] = {0, 0, 0, c.extended_edx};
        fake.xcr0 = c.xcr0;
        twin_registers registers = read_twin_registers();
        bool leaf1 = c.cpuid && c.highest_leaf >= 1;
        // Reading XCR0 faults on a processor whose system has not enabled OSXSAVE, so the absence
        // of the call matters as much as the result.
        EXPECT_EQ(called("read_xcr0"), leaf1 && (c.leaf1_ecx & OSXSAVE)) << c.what;
        EXPECT_EQ(called("read_cpuid 1 0"), leaf1) << c.what;
        EXPECT_EQ(called("read_cpuid " + std::to_string(EXTENDED) + " 0"),
                  leaf1 && c.highest_extended_leaf >= EXTENDED)
            << c.what;

        for (auto [target, expected] :
             {std::pair{TWIN_SSE42, c.sse42_missing}, std::pair{TWIN_AVX, c.avx_missing}}) {
            char text[256];
            int count = missing_features(target, registers, text, sizeof text);
            EXPECT_STREQ(text, expected) << c.what << ", target " << target;
            // Derives the count from the expected text: three commas mean four names. An empty
            // list is handled apart, since it has no comma either but must count 0.
            int names = *expected ? 1 + static_cast<int>(std::count(
                                            expected, expected + std::strlen(expected), ','))
                                  : 0;
            EXPECT_EQ(count, names) << c.what << ", target " << target;
        }
    }
}

// In the last case the RDTSCP bit is set but its leaf is not available, so the bit must be
// ignored.
TEST(TwinCheck, TheBaselineTargetNeedsRdtscpAlone)
{
    struct {
        const char *what;
        bool has_extended_leaf;
        std::uint32_t extended_edx;
        const char *missing;
    } const cases[] = {
        {"RDTSCP", true, RDTSCP, ""},
        {"no RDTSCP", true, 0, "RDTSCP"},
        {"no extended leaf", false, RDTSCP, "RDTSCP"},
    };
    for (const auto &c : cases) {
        // Nothing of SSE3 and beyond, which the baseline's code never executes.
        twin_registers registers{true, 0, 0, c.has_extended_leaf, c.extended_edx};
        char text[64];
        EXPECT_EQ(missing_features(TWIN_BASELINE, registers, text, sizeof text), *c.missing ? 1 : 0)
            << c.what;
        EXPECT_STREQ(text, c.missing) << c.what;
    }
}

// A result of -1 means the command line was refused. CPU numbers select a bit of a 64-bit mask, so
// 63 is the last one accepted, and the twenty-digit number does not fit 64 bits at all. Signs,
// trailing characters and surplus arguments are refused too.
TEST(TwinCommandLine, TakesNothingOrOneCpuInTheBindingMask)
{
    struct {
        std::vector<const char *> arguments;
        int cpu;
    } const cases[] = {
        {{}, 0},
        {{"--cpu", "5"}, 5},
        {{"--cpu", "0"}, 0},
        {{"--cpu", "63"}, 63},
        {{"--cpu", "64"}, -1},
        {{"--cpu", "99999999999999999999"}, -1},
        {{"--cpu", ""}, -1},
        {{"--cpu", "-1"}, -1},
        {{"--cpu", "5x"}, -1},
        {{"--cpu"}, -1},
        {{"--cpu", "5", "6"}, -1},
        {{"--cpus", "5"}, -1},
        {{"5"}, -1},
    };
    for (const auto &c : cases) {
        std::vector<const char *> argv{"twin"};
        // The same arguments again as wide strings, because requested_cpu accepts both kinds and
        // must treat them alike. Widening character by character is enough for these ASCII texts.
        std::vector<std::wstring> wide{L"twin"};
        for (const char *argument : c.arguments) {
            argv.push_back(argument);
            wide.emplace_back(argument, argument + std::strlen(argument));
        }
        // The pointers are taken only once wide is complete: a growing vector moves its strings,
        // and short ones carry their characters with them, which would leave earlier pointers
        // dangling.
        std::vector<const wchar_t *> wide_argv;
        for (const std::wstring &argument : wide)
            wide_argv.push_back(argument.c_str());
        // The quotes keep an empty argument visible in a failure message.
        std::string shown;
        for (const char *argument : c.arguments)
            shown += std::string(" '") + argument + "'";
        EXPECT_EQ(requested_cpu(static_cast<int>(argv.size()), argv.data()), c.cpu) << shown;
        EXPECT_EQ(requested_cpu(static_cast<int>(wide_argv.size()), wide_argv.data()), c.cpu)
            << shown;
    }
}

// With no feature present the AVX target lacks seven names, and the count stays at seven although
// only part of the text fits. The eight bytes hold seven characters and the terminator, so the cut
// falls inside the second name.
TEST(TwinCheck, CutsTheNamesToTheBuffer)
{
    twin_registers none{};
    char text[8];
    EXPECT_EQ(missing_features(TWIN_AVX, none, text, sizeof text), 7);
    EXPECT_STREQ(text, "SSE3, S");
}

} // namespace

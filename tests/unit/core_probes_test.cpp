// The probes of the core on the fake platform, for what no emulator shows: a
// processor that reports AVX and OSXSAVE on a system whose XCR0 leaves out
// the AVX state (qemu's user mode enables the state of every feature it
// reports). The probes' instructions run on this machine, so only those that
// the fake's CPUID allows are run.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

// The probes' main, renamed by the build so that the test can call it.
int core_probes_main();

namespace
{

constexpr std::uint32_t SSSE3 = 1u << 9, SSE41 = 1u << 19, SSE42 = 1u << 20, OSXSAVE = 1u << 27,
                        AVX = 1u << 28;
constexpr std::uint32_t RDTSCP = 1u << 27;

struct xcr0_case {
    const char *what;
    std::uint64_t xcr0;
};

const xcr0_case SYSTEM_WITHOUT_AVX_STATE[] = {
    {"SSE state alone", 0x3},
    {"AVX state without the SSE state", 0x5},
    {"x87 state alone", 0x1},
};

TEST(CoreProbes, NoVexProbeRunsWhereXcr0LacksTheAvxState)
{
    for (const xcr0_case &c : SYSTEM_WITHOUT_AVX_STATE) {
        SCOPED_TRACE(c.what);
        fake = {};
        fake.cpuid_leaves[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
        fake.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, RDTSCP};
        fake.cpuid_leaves[{1, 0}] = {0, 0, SSSE3 | SSE41 | SSE42 | OSXSAVE | AVX, 0};
        fake.xcr0 = c.xcr0;
        testing::internal::CaptureStdout();
        int status = core_probes_main();
        std::istringstream output(testing::internal::GetCapturedStdout());
        ASSERT_EQ(status, 0);
        int vex_absent = 0, sse_measured = 0;
        for (std::string line; std::getline(output, line);) {
            SCOPED_TRACE(line);
            // "absent KIND NAME: why" or "KIND NAME: figures"; the VEX forms' names begin with v.
            std::istringstream words(line);
            std::string first, kind, name;
            words >> first >> kind >> name;
            if (first == "absent") {
                EXPECT_EQ(name[0], 'v');
                EXPECT_NE(line.find(": the system has not enabled AVX"), std::string::npos);
                vex_absent += name[0] == 'v';
            } else if (first == "latency" || first == "throughput") {
                EXPECT_NE(kind[0], 'v');
                ++sse_measured;
            }
        }
        EXPECT_GT(vex_absent, 0);
        EXPECT_GT(sse_measured, 0);
    }
}

} // namespace

// The probes of the core on the fake platform, for what no emulator shows: a
// processor that reports AVX and OSXSAVE on a system whose XCR0 leaves out
// the AVX state (qemu's user mode enables the state of every feature it
// reports). The probes' instructions run on this machine, so only those that
// the fake's CPUID allows are run.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// The probes' main, renamed by the build so that the test can call it.
int core_probes_main(int argc, char **argv);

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
        char name[] = "core-probes";
        char *argv[] = {name, nullptr};
        int status = core_probes_main(1, argv);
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

struct cpu_case {
    std::vector<std::string> arguments;
    int status;
    const char *binding; // the recorded call, or nullptr where none is made
};

TEST(CoreProbes, BindToTheCpuAsked)
{
    const cpu_case cases[] = {
        {{}, 0, "set_thread_affinity_mask 1"},
        {{"--cpu", "1"}, 0, "set_thread_affinity_mask 2"},
        {{"--cpu", "13"}, 0, "set_thread_affinity_mask 8192"},
        {{"--cpu", "64"}, 2, nullptr},
        {{"--cpu", "-1"}, 2, nullptr},
        {{"--cpu"}, 2, nullptr},
        {{"--brief"}, 2, nullptr},
    };
    for (const cpu_case &c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "no option" : c.arguments.back());
        fake = {};
        fake.cpuid_leaves[{0x80000000, 0}] = {0x80000001, 0, 0, 0};
        fake.cpuid_leaves[{0x80000001, 0}] = {0, 0, 0, RDTSCP};
        // No SIMD reported: only the scalar probes run, which keeps the case brief.
        fake.cpuid_leaves[{1, 0}] = {0, 0, 0, 0};
        std::vector<std::string> owned = {"core-probes"};
        owned.insert(owned.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        for (std::string &argument : owned)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = core_probes_main(static_cast<int>(owned.size()), argv.data());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        std::vector<std::string> bindings;
        for (const fake_call &call : fake.calls)
            if (call.operation.rfind("set_thread_affinity_mask", 0) == 0)
                bindings.push_back(call.operation);
        EXPECT_EQ(bindings,
                  c.binding ? std::vector<std::string>{c.binding} : std::vector<std::string>{});
    }
}

} // namespace

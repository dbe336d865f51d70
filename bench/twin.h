// The entry check of a measurement twin: the executable that runs a gated
// deliverable's measured code on every processor that has the instructions
// this code needs, whatever its vendor and family. Built for the baseline
// instruction set, like the gate it stands in for.
#pragma once

#include <cstddef>
#include <cstdint>

enum twin_target { TWIN_BASELINE, TWIN_SSE42, TWIN_AVX };

// What the check reads of the processor: leaf 1 only where leaf 0 reports it,
// leaf 0x80000001 only where leaf 0x80000000 reports it, XCR0 only where leaf 1
// reports OSXSAVE, since XGETBV faults elsewhere.
struct twin_registers {
    bool has_leaf1;
    std::uint32_t leaf1_ecx;
    std::uint64_t xcr0;
    bool has_extended_leaf;
    std::uint32_t extended_edx;
};

twin_registers read_twin_registers();

// The names of the features that the target's code needs and the registers do
// not report, separated by ", ", in text (at most capacity - 1 characters);
// the number of them.
int missing_features(twin_target target, const twin_registers &registers, char *text,
                     std::size_t capacity);

// Returns if the processor has every feature that the target's code needs;
// otherwise names the missing ones in one line on standard error and ends the
// process with TAVIK_TWIN_REFUSED_STATUS.
void twin_check(twin_target target);

// A twin's command line: none, or "--cpu N" to measure on CPU N in place of
// CPU 0; the driver's binding is a 64-bit mask.
constexpr int TWIN_HIGHEST_CPU = 63;
constexpr int TWIN_USAGE_STATUS = 64;

// The CPU that the command line asks for, 0 without arguments, -1 where it is
// anything else.
int requested_cpu(int argc, const char *const *argv);
int requested_cpu(int argc, const wchar_t *const *argv);

// Says on standard error what the command line may be and ends the process
// with TWIN_USAGE_STATUS.
[[noreturn]] void twin_usage();

// From here on the driver's binding to CPU 0 binds the thread to cpu instead.
// The twins are linked with the driver's call of set_thread_affinity_mask
// wrapped (twin_binding.cpp), so that the measured objects stay as they are.
void move_binding(int cpu);

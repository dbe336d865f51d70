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

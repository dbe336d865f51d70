// The twins' binding: their link wraps the driver's call of
// set_thread_affinity_mask (the linker's --wrap of TAVIK_AFFINITY_SYMBOL, the
// call's linker name), so that the driver's binding to CPU 0 binds the thread
// to the CPU the twin's command line asks for, and nothing else changes: the
// measured objects are the deliverable's own.
#include "twin.h"

#include <cstdint>

#define TAVIK_WRAPPED(prefix) prefix TAVIK_AFFINITY_SYMBOL

bool wrapped_affinity(std::uint64_t mask) asm(TAVIK_WRAPPED("__wrap_"));
bool real_affinity(std::uint64_t mask) asm(TAVIK_WRAPPED("__real_"));

namespace
{

int bound_cpu = 0;

} // namespace

void move_binding(int cpu)
{
    bound_cpu = cpu;
}

bool wrapped_affinity(std::uint64_t mask)
{
    return real_affinity(mask == 1 ? std::uint64_t{1} << bound_cpu : mask);
}

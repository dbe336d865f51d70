// The entry. It is built for the baseline instruction set, because in the
// gated deliverables the processor gate runs here, and in their measurement
// twins the twin's check, before any code of the deliverable's target. Only a
// twin reads its command line.
#include "driver.h"

#if defined(TAVIK_GATE_LEVEL)
#include "gate.h"
#elif defined(TAVIK_TWIN_TARGET)
#include "twin.h"
#include "twin_check.h"
#endif

#ifdef _WIN32
int wmain([[maybe_unused]] int argc, [[maybe_unused]] wchar_t **argv)
#else
int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
#endif
{
#if defined(TAVIK_GATE_LEVEL)
    processor_gate(TAVIK_GATE_LEVEL, TAVIK_GATE_REFUSAL, TAVIK_GATE_EXTENSIONS);
#elif defined(TAVIK_TWIN_TARGET)
    int cpu = requested_cpu(argc, argv);
    if (cpu < 0)
        twin_usage();
    twin_check(TAVIK_TWIN_TARGET);
    move_binding(cpu);
#endif
    return run_benchmark();
}

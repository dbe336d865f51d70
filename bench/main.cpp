// The entry. It is built for the baseline instruction set, because in the
// gated deliverables the processor gate runs here, before any code of the
// deliverable's target.
#include "driver.h"

#ifdef TAVIK_GATE_LEVEL
#include "gate.h"
#endif

#ifdef _WIN32
int wmain(int, wchar_t **)
#else
int main()
#endif
{
#ifdef TAVIK_GATE_LEVEL
    processor_gate(TAVIK_GATE_LEVEL, TAVIK_GATE_REFUSAL);
#endif
    return run_benchmark();
}

// The entry. It is built for the baseline instruction set, because in the
// gated deliverables the processor gate runs here, and in their measurement
// twins the twin's check, before any code of the deliverable's target.
#include "driver.h"

#if defined(TAVIK_GATE_LEVEL)
#include "gate.h"
#elif defined(TAVIK_TWIN_TARGET)
#include "twin.h"
#endif

#ifdef _WIN32
int wmain(int, wchar_t **)
#else
int main()
#endif
{
#if defined(TAVIK_GATE_LEVEL)
    processor_gate(TAVIK_GATE_LEVEL, TAVIK_GATE_REFUSAL, TAVIK_GATE_EXTENSIONS);
#elif defined(TAVIK_TWIN_TARGET)
    twin_check(TAVIK_TWIN_TARGET);
#endif
    return run_benchmark();
}

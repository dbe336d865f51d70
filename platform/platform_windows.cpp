// platform.h comes first: windows.h turns the priority names it declares into
// macros of the same values.
#include "platform.h"

#include <windows.h>

void set_thread_affinity_mask(std::uint64_t mask)
{
    SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(mask));
}

void set_priority_class(std::uint32_t priority_class)
{
    SetPriorityClass(GetCurrentProcess(), priority_class);
}

void set_thread_priority(int priority)
{
    SetThreadPriority(GetCurrentThread(), priority);
}

void query_performance_counter(std::int64_t *count)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    *count = now.QuadPart;
}

void query_performance_frequency(std::int64_t *frequency)
{
    LARGE_INTEGER ticks_per_second;
    QueryPerformanceFrequency(&ticks_per_second);
    *frequency = ticks_per_second.QuadPart;
}

/*
 * Passes each request to the matching Win32 call for the current thread or process, and unwraps
 * the counter values into plain 64-bit integers.
 */
#include "platform.h"

#include <windows.h>

// The priorities pass to the system as they are.
static_assert(PRIORITY_CLASS_HIGH == HIGH_PRIORITY_CLASS);
static_assert(PRIORITY_TIME_CRITICAL == THREAD_PRIORITY_TIME_CRITICAL);
static_assert(PRIORITY_NORMAL == THREAD_PRIORITY_NORMAL);

bool set_thread_affinity_mask(std::uint64_t mask)
{
    // The call returns the thread's previous mask, so zero means failure and anything else
    // success.
    return SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(mask)) != 0;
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
    // Fixed at system boot, so one reading serves the whole run.
    QueryPerformanceFrequency(&ticks_per_second);
    *frequency = ticks_per_second.QuadPart;
}

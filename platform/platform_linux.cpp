/*
 * Maps the benchmark's binding, priority and clock requests to Linux calls. Priorities become nice
 * values, and the class's value is remembered so that a thread raised to time-critical can return
 * to it.
 */
#include "platform.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Nice values standing in for the Windows priorities; no real-time class,
// because a spinning real-time thread can starve the machine.
constexpr int NICE_HIGH_CLASS = -10;
constexpr int NICE_TIME_CRITICAL = -20;

int class_nice = 0;

} // namespace

bool set_thread_affinity_mask(std::uint64_t mask)
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask & (std::uint64_t{1} << cpu))
            CPU_SET(cpu, &cpus);
    return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

void set_priority_class(std::uint32_t priority_class)
{
    if (priority_class == PRIORITY_CLASS_HIGH)
        setpriority(PRIO_PROCESS, 0, NICE_HIGH_CLASS);
    // Read back because raising priority needs privilege: when that is refused, the nice value
    // still in force is kept.
    class_nice = getpriority(PRIO_PROCESS, 0);
}

void set_thread_priority(int priority)
{
    int nice = priority == PRIORITY_TIME_CRITICAL ? NICE_TIME_CRITICAL : class_nice;
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

void query_performance_counter(std::int64_t *count)
{
    timespec now;
    // Unlike CLOCK_MONOTONIC, the raw clock is not slewed by NTP.
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    *count = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void query_performance_frequency(std::int64_t *frequency)
{
    *frequency = 1000000000;
}

// The entry of a measurement twin besides its check (twin_check.h): its
// command line and the binding it moves. Built for the baseline instruction
// set, like the entry.
#pragma once

#include <cstdint>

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

// Operating-system and processor operations of the benchmark. Each operating
// system has its own file behind this header; tests link a replacement.
#pragma once

#include <cstdint>

constexpr std::uint32_t HIGH_PRIORITY_CLASS = 0x80;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_NORMAL = 0;

// Each acts on the calling thread or process; results are not reported
// because the benchmark goes on with whatever it obtained.
void set_thread_affinity_mask(std::uint64_t mask);
void set_priority_class(std::uint32_t priority_class);
void set_thread_priority(int priority);
void query_performance_counter(std::int64_t *count);
void query_performance_frequency(std::int64_t *frequency);

// Formatted text to standard output, visible when the call returns. A write
// that fails ends the process with EXIT_OUTPUT_FAILED and a line on standard
// error, so that lost output is never reported as a complete run.
constexpr int EXIT_OUTPUT_FAILED = 2;
[[gnu::format(printf, 1, 2)]] void console_printf(const char *format, ...);

#ifdef TAVIK_REPLACED_PLATFORM
void serialize();
std::uint64_t read_tsc();
std::uint64_t read_tscp();
#else
#include "x86.h"
#endif

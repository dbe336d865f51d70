// Operating-system and processor operations of the benchmark. Each operating
// system has its own file behind this header; tests link a replacement.
#pragma once

#include "x86.h"

#include <cstddef>
#include <cstdint>

// The process's priority class and the thread's priority within it, with the
// values that Windows gives them.
constexpr std::uint32_t PRIORITY_CLASS_HIGH = 0x80;
constexpr int PRIORITY_TIME_CRITICAL = 15;
constexpr int PRIORITY_NORMAL = 0;

// Each acts on the calling thread or process. The benchmark goes on with
// whatever it obtained; the binding says whether the system bound the thread,
// for the tools that must not go on unbound.
bool set_thread_affinity_mask(std::uint64_t mask);
void set_priority_class(std::uint32_t priority_class);
void set_thread_priority(int priority);
void query_performance_counter(std::int64_t *count);
void query_performance_frequency(std::int64_t *frequency);

// Formatted text to standard output, visible when the call returns. A write
// that fails ends the process with EXIT_OUTPUT_FAILED and a line on standard
// error, so that lost output is never reported as a complete run.
constexpr int EXIT_OUTPUT_FAILED = 2;
// The line on standard error, with the system's description of the error.
constexpr const char *OUTPUT_FAILURE_FORMAT = "tavik: standard output cannot be written: %s\n";
[[gnu::format(printf, 1, 2)]] void console_printf(const char *format, ...);

// The locale number of the calling thread, as Windows numbers locales.
std::uint32_t thread_locale();

// The localised message library, opened for its message table alone: none
// of its code runs. The name is relative, searched for as the system
// searches for libraries; the library stays open until the process ends.
bool open_message_library(const char *name);
// Message id in the given language from the opened library's message table,
// cut to fit text (capacity bytes including the terminating zero).
bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity);

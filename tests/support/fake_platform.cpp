/*
 * Implements the platform's operations on the one global fake: a call goes into the log through
 * fake_record, and the answers that vary come from fields the test fills in. The scripted counters
 * keep their read positions in fake too, so a test resets fake first, then sets its script, then
 * runs the code under test. No lock guards this state, so the calls must come from one thread.
 */
#include "fake_platform.h"

#include "kernels.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

fake_platform fake;

namespace
{

constexpr std::int64_t UNSCRIPTED_FREQUENCY = 1000000000;

// The position advances even past the script's end, so it counts all reads. With an empty script
// the first two readings are ELEMENT_COUNT and 2 * ELEMENT_COUNT, one ELEMENT_COUNT apart.
template <typename T> T next_count(const std::vector<T> &script, std::size_t &reads)
{
    std::size_t index = reads++;
    if (index < script.size())
        return script[index];
    return static_cast<T>(index + 1) * static_cast<T>(ELEMENT_COUNT);
}

} // namespace

void fake_record(std::string operation)
{
    // A freshly reset fake has a null probe, which records 0.
    fake.calls.push_back({std::move(operation), "", fake.probe ? fake.probe() : 0});
}

bool set_thread_affinity_mask(std::uint64_t mask)
{
    fake_record("set_thread_affinity_mask " + std::to_string(mask));
    return true;
}

void set_priority_class(std::uint32_t priority_class)
{
    fake_record("set_priority_class " + std::to_string(priority_class));
}

void set_thread_priority(int priority)
{
    fake_record("set_thread_priority " + std::to_string(priority));
}

void query_performance_counter(std::int64_t *count)
{
    fake_record("query_performance_counter");
    *count = next_count(fake.qpc_readings, fake.qpc_reads);
}

void query_performance_frequency(std::int64_t *frequency)
{
    fake_record("query_performance_frequency");
    std::size_t index = fake.frequency_reads++;
    *frequency = index < fake.frequencies.size() ? fake.frequencies[index] : UNSCRIPTED_FREQUENCY;
}

void console_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    // The measuring pass uses up its argument list, so the pass that writes needs its own.
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    fake_record("console_printf");
    // Relies on fake_record having just appended this call's entry.
    fake.calls.back().text = text;
    fake.output += text;
}

void serialize()
{
    fake_record("serialize");
}

std::uint64_t read_tsc()
{
    fake_record("read_tsc");
    return next_count(fake.tsc_readings, fake.tsc_reads);
}

std::uint64_t read_tscp()
{
    fake_record("read_tscp");
    return next_count(fake.tsc_readings, fake.tsc_reads);
}

bool cpuid_available()
{
    fake_record("cpuid_available");
    return fake.cpuid_present;
}

cpuid_registers read_cpuid(std::uint32_t leaf, std::uint32_t subleaf)
{
    fake_record("read_cpuid " + std::to_string(leaf) + " " + std::to_string(subleaf));
    auto found = fake.cpuid_leaves.find({leaf, subleaf});
    return found == fake.cpuid_leaves.end() ? cpuid_registers{} : found->second;
}

std::uint64_t read_xcr0()
{
    fake_record("read_xcr0");
    return fake.xcr0;
}

std::uint32_t thread_locale()
{
    fake_record("thread_locale");
    return fake.locale;
}

bool open_message_library(const char *name)
{
    fake_record(std::string("open_message_library ") + name);
    return fake.message_library_present;
}

bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity)
{
    fake_record("library_message " + std::to_string(id) + " " + std::to_string(language));
    auto found = fake.messages.find({id, language});
    // Refusing a zero capacity here keeps capacity - 1 below from wrapping around.
    if (!fake.message_library_present || found == fake.messages.end() || capacity == 0)
        return false;
    // A text that is too long is cut and still counts as found: 8 characters with capacity 5 give
    // 4 and the terminator.
    std::size_t length = std::min(found->second.size(), capacity - 1);
    std::memcpy(text, found->second.data(), length);
    text[length] = '\0';
    return true;
}

// The twins' harness on the fake platform: the chain's clocks just before and
// just after the calls, and the call record that the report reads beside the
// result line.
#include "twin_harness.h"

#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

// The asm label makes calls to twin_measure link to the symbol "__wrap_" followed by
// TAVIK_MEASURE_SYMBOL. That macro must expand to a string literal, since the two are joined by
// literal concatenation.
void twin_measure(kernel_fn kernel, const char *label) asm("__wrap_" TAVIK_MEASURE_SYMBOL);

namespace
{

// Logs into the same list as the fake platform, so the kernel's place among the counter reads can
// be checked.
std::int64_t recording_kernel(std::int32_t n)
{
    fake_record("kernel " + std::to_string(n));
    return n;
}

constexpr std::int64_t ELEMENTS = ELEMENT_COUNT;

struct record_case {
    const char *what;
    // Each chain's ticks, before and after the calls.
    std::int64_t clock_before_ticks[BLOCK_CLOCK_TRIALS];
    std::int64_t clock_after_ticks[BLOCK_CLOCK_TRIALS];
    // The clock expected in print, 100000 divided by the shortest chain's ticks: 100000 / 50000
    // gives 2.000000 and 100000 / 64000 gives 1.562500.
    const char *clock_before;
    const char *clock_after;
    // Call number i's ticks of each counter.
    std::int64_t (*tsc_delta)(int call);
    std::int64_t (*qpc_delta)(int call);
    std::int64_t frequency;
};

// Appends two readings per trial, start and end, in the order in which a chain trial reads the
// counter.
void script_chains(const std::int64_t (&ticks)[BLOCK_CLOCK_TRIALS])
{
    for (int trial = 0; trial < BLOCK_CLOCK_TRIALS; ++trial) {
        // At this size neighbouring doubles are 1024 apart, so a harness that converted readings
        // before subtracting them would lose the difference between 50000 and 50001 ticks.
        std::uint64_t start =
            0x6000000000000000 + 5000000000ULL * static_cast<std::uint64_t>(trial);
        fake.tsc_readings.push_back(start);
        // A tick count of -1 wraps in the unsigned sum to start - 1, which reads back as -1 when
        // the difference is taken as signed.
        fake.tsc_readings.push_back(start + static_cast<std::uint64_t>(ticks[trial]));
    }
}

// Starts that differ from call to call, so that only the differences can
// give the record's entries.
void script(const record_case &record)
{
    // Both chains and the calls draw on one tsc script, so the pushes must follow the harness's
    // order: chains, calls, chains.
    script_chains(record.clock_before_ticks);
    for (int call = 0; call < TRIALS; ++call) {
        std::uint64_t tsc_start = 0x7000000000000000 + 3000000000ULL * static_cast<unsigned>(call);
        std::int64_t qpc_start = 1000LL * call;
        fake.tsc_readings.push_back(tsc_start);
        fake.tsc_readings.push_back(tsc_start + static_cast<std::uint64_t>(record.tsc_delta(call)));
        fake.qpc_readings.push_back(qpc_start);
        // The start is never negative, so adding a delta close to INT64_MIN does not overflow.
        fake.qpc_readings.push_back(qpc_start + record.qpc_delta(call));
        fake.frequencies.push_back(record.frequency);
    }
    script_chains(record.clock_after_ticks);
}

// In the first record call 97 has the smallest tsc delta: 97 * 37 + 11 = 3600 leaves 0 modulo 100,
// hence 2 * ELEMENTS, or 2.00 clocks per element. In the second, deltas near INT64_MIN take 20
// characters each, sign included, which puts the record's capacity to the test.
const record_case RECORDS[] = {
    {"minima in the middle, clocks that differ",
     {60000, 50000, 70000, 50001, 90000},
     {80000, 64000, 64001, 99999, 70000},
     "2.000000",
     "1.562500",
     // Permutations of the calls, their minima at calls 97 and 43.
     [](int call) { return ((call * 37 + 11) % 100 + 2) * ELEMENTS; },
     [](int call) { return ((call * 7 + 99) % 100 + 3) * ELEMENTS + call; },
     3579545},
    {"the widest fields",
     {-1, -1, -1, -1, -1},
     {-1, -1, -1, -1, -1},
     "-100000.000000",
     "-100000.000000",
     [](int call) { return INT64_MIN + 99 - call; },
     [](int call) { return INT64_MIN + call; },
     INT64_MAX},
};

std::string figure(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Splitting swallows runs of spaces, so the spacing has to be checked separately, by joining the
// words again.
std::vector<std::string> fields(const std::string &line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

TEST(TwinHarness, TimesTheChainJustBeforeAndJustAfterTheCalls)
{
    // With no script the counters give their default readings; this test looks only at the order
    // of the calls.
    fake = {};
    twin_measure(recording_kernel, "absx   Unroll(0) novector:");

    const std::vector<std::string> CHAIN_TRIAL = {"serialize", "read_tsc", "read_tscp",
                                                  "serialize"};
    // The performance counter's two reads enclose the tsc pair, and the frequency is read once per
    // call, after the timing.
    const std::vector<std::string> CALL = {"set_thread_priority 15",
                                           "query_performance_counter",
                                           "serialize",
                                           "read_tsc",
                                           "kernel 1000000",
                                           "read_tscp",
                                           "serialize",
                                           "query_performance_counter",
                                           "query_performance_frequency"};
    std::vector<std::string> chain;
    for (int trial = 0; trial < BLOCK_CLOCK_TRIALS; ++trial)
        chain.insert(chain.end(), CHAIN_TRIAL.begin(), CHAIN_TRIAL.end());
    std::vector<std::string> expected = chain;
    for (int call = 0; call < TRIALS; ++call)
        expected.insert(expected.end(), CALL.begin(), CALL.end());
    expected.insert(expected.end(), chain.begin(), chain.end());
    // Both lines are printed after the closing chains, so no output falls between the timed calls
    // and the clocks.
    expected.insert(expected.end(), {"console_printf", "console_printf"});
    std::vector<std::string> operations;
    for (const fake_call &call : fake.calls)
        operations.push_back(call.operation);
    EXPECT_EQ(operations, expected);
}

TEST(TwinHarness, RecordsEveryCallAndTheClocksBesideTheResultLine)
{
    for (const record_case &record : RECORDS) {
        SCOPED_TRACE(record.what);
        fake = {};
        script(record);
        twin_measure(recording_kernel, "absx   Unroll(0) novector:");

        std::size_t end_of_result = fake.output.find('\n');
        ASSERT_NE(end_of_result, std::string::npos);
        std::string result_line = fake.output.substr(0, end_of_result);
        std::string call_record = fake.output.substr(end_of_result + 1);
        ASSERT_FALSE(call_record.empty());
        ASSERT_EQ(call_record.back(), '\n');
        // With the final newline gone, any other newline would mean that the record spans several
        // lines.
        call_record.pop_back();
        EXPECT_EQ(call_record.find('\n'), std::string::npos);
        EXPECT_LE(call_record.size(), CALL_RECORD_CAPACITY - 1);

        std::vector<std::string> words = fields(call_record);
        EXPECT_EQ(joined(words), call_record) << "one space between fields";
        // Two leading words, two clocks, "tsc" and its deltas, "qpc" and its deltas, then
        // "frequency" and its value. The fixed indices below depend on this count, so a mismatch
        // ends the test here.
        ASSERT_EQ(words.size(), 2 + 2 + 1 + TRIALS + 1 + TRIALS + 2);
        EXPECT_EQ(words[0], "calls:");
        EXPECT_EQ(words[1], "clock");
        EXPECT_EQ(words[2], record.clock_before);
        EXPECT_EQ(words[3], record.clock_after);
        EXPECT_EQ(words[4], "tsc");
        EXPECT_EQ(words[5 + TRIALS], "qpc");
        EXPECT_EQ(words[6 + 2 * TRIALS], "frequency");
        EXPECT_EQ(words[7 + 2 * TRIALS], std::to_string(record.frequency));
        std::vector<std::int64_t> tsc, qpc;
        for (int call = 0; call < TRIALS; ++call) {
            tsc.push_back(std::stoll(words[5 + call]));
            qpc.push_back(std::stoll(words[6 + TRIALS + call]));
            EXPECT_EQ(tsc.back(), record.tsc_delta(call)) << "call " << call;
            EXPECT_EQ(qpc.back(), record.qpc_delta(call)) << "call " << call;
        }

        // The expected figures are worked out from the printed record, not from the script, which
        // shows that the result line can be derived from the record alone.
        double frequency = static_cast<double>(std::stoll(words[7 + 2 * TRIALS]));
        double min_tsc = static_cast<double>(*std::min_element(tsc.begin(), tsc.end()));
        double min_qpc = static_cast<double>(*std::min_element(qpc.begin(), qpc.end()));
        std::vector<std::string> result = fields(result_line);
        ASSERT_GE(result.size(), 4U);
        // Counting from the end keeps the positions independent of the number of words in the
        // label.
        EXPECT_EQ(result[result.size() - 4], figure("%.2f", min_tsc / 2000001));
        // Ticks per element, divided by ticks per second, times 1e9 gives nanoseconds per element.
        EXPECT_EQ(result[result.size() - 2], figure("%f", min_qpc / 2000001 / frequency * 1e9));
    }
}

} // namespace

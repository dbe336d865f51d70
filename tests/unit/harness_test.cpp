// The harness on the fake platform: the steps of each trial, the minima and
// the frequency it takes, and the result line it prints.
#include "harness.h"

#include "fake_platform.h"

#include <gtest/gtest.h>

namespace
{

// Logs itself among the platform's calls, which makes its position between the counter reads
// visible.
std::int64_t recording_kernel(std::int32_t n)
{
    fake_record("kernel " + std::to_string(n));
    return n;
}

// A difference of k * ELEMENTS ticks is k ticks per element.
constexpr std::int64_t ELEMENTS = ELEMENT_COUNT;

// The differences are in raw ticks over a whole trial, not per element; frequency is the
// performance counter's ticks per second.
struct trial {
    std::int64_t tsc_delta;
    std::int64_t qpc_delta;
    std::int64_t frequency;
};

// Replaces all three values of the trial at this index, counted from 0 to 99, so an entry must
// repeat those it does not mean to change.
struct scripted_trial {
    int index;
    trial values;
};

// Every trial gets usual_trial except those listed in special_trials.
struct measurement_case {
    const char *what;
    const char *label;
    trial usual_trial;
    std::vector<scripted_trial> special_trials;
    const char *expected_line;
};

// Readings far from zero, and a start that differs from trial to trial, so
// that only the differences can give the expected figures.
void script_trials(const trial &usual_trial, const std::vector<scripted_trial> &special_trials)
{
    // Appends two readings per counter and one frequency for each of the 100 trials, in the order
    // in which a trial consumes them. The fake must be reset beforehand, or these would queue
    // behind older readings.
    for (int index = 0; index < 100; ++index) {
        trial values = usual_trial;
        for (const scripted_trial &special : special_trials)
            if (special.index == index)
                values = special.values;
        std::uint64_t tsc_start = 0x7000000000000000 + 3000000000ULL * index;
        std::int64_t qpc_start = 0x5000000000000000 + 7000000000LL * index;
        fake.tsc_readings.push_back(tsc_start);
        // A negative difference wraps in the unsigned addition to a reading below the start:
        // -ELEMENTS ends ELEMENTS ticks before it.
        fake.tsc_readings.push_back(tsc_start + static_cast<std::uint64_t>(values.tsc_delta));
        fake.qpc_readings.push_back(qpc_start);
        fake.qpc_readings.push_back(qpc_start + values.qpc_delta);
        fake.frequencies.push_back(values.frequency);
    }
}

const char *const LABEL = "absx   Unroll(0) novector:";

const measurement_case MEASUREMENTS[] = {
    {"one tick per element",
     LABEL,
     {ELEMENTS, ELEMENTS, 1000000000},
     {},
     "absx   Unroll(0) novector: 1.00 Clocks 1.000000 ns\n"},
    {"the minima from different trials",
     LABEL,
     {5 * ELEMENTS, 7 * ELEMENTS, 1000000000},
     {{17, {2 * ELEMENTS, 9 * ELEMENTS, 1000000000}},
      {63, {9 * ELEMENTS, 3 * ELEMENTS, 1000000000}}},
     "absx   Unroll(0) novector: 2.00 Clocks 3.000000 ns\n"},
    {"the minima in the first and the last trial",
     LABEL,
     {5 * ELEMENTS, 5 * ELEMENTS, 1000000000},
     {{0, {2 * ELEMENTS, 6 * ELEMENTS, 1000000000}},
      {99, {6 * ELEMENTS, 4 * ELEMENTS, 1000000000}}},
     "absx   Unroll(0) novector: 2.00 Clocks 4.000000 ns\n"},
    {"the frequency of the last trial",
     LABEL,
     {ELEMENTS, ELEMENTS, 1000000000},
     {{0, {ELEMENTS, ELEMENTS, 4000000000}}, {99, {ELEMENTS, ELEMENTS, 2000000000}}},
     "absx   Unroll(0) novector: 1.00 Clocks 0.500000 ns\n"},
    {"a negative difference is a minimum",
     LABEL,
     {ELEMENTS, ELEMENTS, 1000000000},
     {{42, {-ELEMENTS, -3 * ELEMENTS, 1000000000}}},
     "absx   Unroll(0) novector: -1.00 Clocks -3.000000 ns\n"},
    {"a clocks figure of ten or more widens the field",
     LABEL,
     {23460012, ELEMENTS, 1000000000},
     {},
     "absx   Unroll(0) novector: 11.73 Clocks 1.000000 ns\n"},
    {"nothing measured",
     LABEL,
     {0, 0, 1000000000},
     {},
     "absx   Unroll(0) novector: 0.00 Clocks 0.000000 ns\n"},
    {"a counter of another frequency",
     LABEL,
     {ELEMENTS, ELEMENTS, 3579545},
     {},
     "absx   Unroll(0) novector: 1.00 Clocks 279.365115 ns\n"},
    {"the label is text, not a format",
     "100% %s %d :",
     {ELEMENTS, ELEMENTS, 1000000000},
     {},
     "100% %s %d : 1.00 Clocks 1.000000 ns\n"},
};

TEST(Harness, EachTrialRaisesPriorityAndFencesOneCallBetweenTheCounters)
{
    fake = {};
    measure(recording_kernel, LABEL);

    // The performance counter's readings enclose those of the time stamp counter, which sit
    // directly around the kernel. Both serialize calls thus fall outside the clocks figure but
    // inside the nanoseconds.
    const std::vector<std::string> TRIAL = {"set_thread_priority 15",
                                            "query_performance_counter",
                                            "serialize",
                                            "read_tsc",
                                            "kernel 1000000",
                                            "read_tscp",
                                            "serialize",
                                            "query_performance_counter",
                                            "query_performance_frequency"};
    std::vector<std::string> expected;
    for (int trial = 0; trial < 100; ++trial)
        expected.insert(expected.end(), TRIAL.begin(), TRIAL.end());
    // One print after all trials, and nothing after it: output between trials would show up in
    // this comparison.
    expected.push_back("console_printf");
    std::vector<std::string> operations;
    for (const fake_call &call : fake.calls)
        operations.push_back(call.operation);
    // Comparing the complete log also proves that the kernel runs exactly once per trial, with no
    // unmeasured call ahead of the first.
    EXPECT_EQ(operations, expected);
    EXPECT_EQ(fake.output, "absx   Unroll(0) novector: 1.00 Clocks 1.000000 ns\n");
}

TEST(Harness, PrintsTheSmallestDifferencesPerElement)
{
    for (const measurement_case &measurement : MEASUREMENTS) {
        SCOPED_TRACE(measurement.what);
        // The reset clears the scripts and the read positions together. It has to come before the
        // scripting, and both before the measurement, so that trial 0 starts at reading 0.
        fake = {};
        script_trials(measurement.usual_trial, measurement.special_trials);
        measure(recording_kernel, measurement.label);
        EXPECT_EQ(fake.output, measurement.expected_line);
    }
}

} // namespace

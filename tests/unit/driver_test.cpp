// The driver on the fake platform, with the real warm-up, plan and kernels:
// the order of its steps and what it prints. One run serves every test,
// because the warm-up takes seconds.
#include "driver.h"

#include "fake_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace
{

using testing::ElementsAreArray;
using testing::Matcher;
using testing::MatchesRegex;

// A call of the driver's own, or a line that it printed ("> " and the line).
// The harness's calls in each trial are left out: its own tests cover them.
struct step {
    std::string what;
    std::int64_t warmup_count;
};

// What one run leaves behind for all tests: steps holds calls and printed lines in one common
// order, lines only the printed ones, without the "> " prefix.
struct driver_run {
    int exit_status;
    std::int64_t warmup_count_after;
    std::vector<step> steps;
    std::vector<std::string> lines;
};

// Only priority 15 belongs to a trial. The driver's closing "set_thread_priority 0" must stay
// among the steps, which is why the argument is compared too.
bool is_trial_call(const std::string &operation)
{
    return operation == "set_thread_priority 15" || operation == "query_performance_counter" ||
           operation == "query_performance_frequency" || operation == "serialize" ||
           operation == "read_tsc" || operation == "read_tscp";
}

driver_run run_driver()
{
    fake = {};
    // The fake evaluates this at each call, which stamps every step with the warm-up count of that
    // moment.
    fake.probe = [] { return std::int64_t{warmup_counter}; };
    // Left over from an earlier run: the driver must start from zero.
    warmup_counter = 7;

    driver_run run;
    run.exit_status = run_benchmark();
    run.warmup_count_after = warmup_counter;

    // Kept across calls, because the output need not arrive line by line: a line printed in pieces
    // becomes one step, and a call with several newlines becomes several. A step carries the probe
    // value of the call that printed its newline.
    std::string line;
    for (const fake_call &call : fake.calls) {
        if (call.operation != "console_printf") {
            if (!is_trial_call(call.operation))
                run.steps.push_back({call.operation, call.probe});
            continue;
        }
        for (char c : call.text) {
            if (c != '\n') {
                line += c;
                continue;
            }
            run.steps.push_back({"> " + line, call.probe});
            run.lines.push_back(line);
            line.clear();
        }
    }
    // Text after the last newline never becomes a step, so it is reported here instead of being
    // dropped.
    EXPECT_EQ(line, "") << "unfinished last line";
    return run;
}

// The run starts at the first use, in whichever test asks first, so any single test can also be
// run alone. A failed expectation inside run_driver is reported under that first test.
const driver_run &the_run()
{
    static const driver_run run = run_driver();
    return run;
}

const step &find_step(const std::string &what)
{
    for (const step &found : the_run().steps)
        if (found.what == what)
            return found;
    // Static, because the caller gets a reference. ADD_FAILURE does not stop the test, and a count
    // of -1 cannot pass for a real one.
    static const step missing{"", -1};
    ADD_FAILURE() << "no step " << what;
    return missing;
}

// In the order in which the results must be printed, since the comparison below is by position.
const char *const PLAN_LABELS[] = {
    "_abs64 Unroll: default   :", "absx64 Unroll: default   :", "abs    Unroll: default   :",
    "absx   Unroll: default   :",
#if TAVIK_EXTENDED_PLAN
    "_abs64 Unroll(0)         :", "absx64 Unroll(0)         :", "abs    Unroll(0)         :",
    "absx   Unroll(0)         :", "_abs64 Unroll(0) novector:", "absx64 Unroll(0) novector:",
    "abs    Unroll(0) novector:", "absx   Unroll(0) novector:",
#endif
};

#if TAVIK_INTRODUCTION
// The version in a field of five characters.
const char *const BANNER_FIRST_LINE =
    "(GNU C\\+\\+|Clang) V [ 1-9][0-9]\\.[0-9]0, \\([0-9]+\\), C\\+\\+";
// The build of this test carries the facts of the main deliverable's build.
const char *const BANNER_SECOND_LINE =
    "Linux 64, target: x86_64 Release, RTL embedded., Multi Threaded, ";
#endif

// Builds the whole expected sequence and compares it at once, so a missing, additional or
// misplaced step fails. Plain strings must match exactly; only the banner's version line, which
// depends on the compiler, goes through a regular expression.
TEST(Driver, BindsPrintsRaisesWarmsUpMeasuresAndRestoresInThisOrder)
{
    std::vector<Matcher<std::string>> expected = {"set_thread_affinity_mask 1"};
#if TAVIK_INTRODUCTION
    expected.insert(expected.end(),
                    {"> Benchprogramm abs() und _abs64() aus stdlib.h, Velmar 4/13, jt",
                     "> absx() und absx64() sind Inline-Funktionen zum Vergleich", "> ",
                     "> Compilerinfo:", MatchesRegex(std::string("> ") + BANNER_FIRST_LINE),
                     std::string("> ") + BANNER_SECOND_LINE, "> "});
#endif
    expected.insert(expected.end(),
                    {"set_priority_class 128", "> Kern fuer Turbo Mode ein paar s hochfahren",
                     "> ok, Messung startet"});
    // No readings are scripted, so the two counter readings around each kernel call differ by
    // ELEMENT_COUNT at a frequency of 1000000000, and every kernel shows the same figures whatever
    // its real speed.
    for (const char *label : PLAN_LABELS)
        expected.push_back(std::string("> ") + label + " 1.00 Clocks 1.000000 ns");
    expected.push_back("set_thread_priority 0");

    std::vector<std::string> steps;
    for (const step &each : the_run().steps)
        steps.push_back(each.what);
    EXPECT_THAT(steps, ElementsAreArray(expected));
}

// The count of 0 at the very first call shows that the leftover 7 was cleared before it. The full
// count at the second message, unchanged after the run, places all of the counting between the two
// messages.
TEST(Driver, WarmsUpFromZeroBetweenTheTwoMessages)
{
    EXPECT_EQ(find_step("set_thread_affinity_mask 1").warmup_count, 0);
    EXPECT_EQ(find_step("> Kern fuer Turbo Mode ein paar s hochfahren").warmup_count, 0);
    EXPECT_EQ(find_step("> ok, Messung startet").warmup_count, 3300000000);
    EXPECT_EQ(the_run().warmup_count_after, 3300000000);
}

TEST(Driver, ReturnsZero)
{
    EXPECT_EQ(the_run().exit_status, 0);
}

#if TAVIK_INTRODUCTION
TEST(Driver, BannerStatesTheCompilerThatBuiltIt)
{
#if defined(__clang__)
    const std::string name = "Clang";
    const int major = __clang_major__, minor = __clang_minor__, patch = __clang_patchlevel__;
#else
    const std::string name = "GNU C++";
    const int major = __GNUC__, minor = __GNUC_MINOR__, patch = __GNUC_PATCHLEVEL__;
#endif
    ASSERT_GE(the_run().lines.size(), 5u);
    const std::string &first = the_run().lines[4];
    const std::string start = name + " V ";
    ASSERT_EQ(first.compare(0, start.size(), start), 0) << first;
    int major_shown = 0, minor_shown = 0, number_shown = 0;
    // The first %d skips the padding of a one-digit major version, and %1d takes a single digit so
    // that the 0 after it is matched as text. "13.20, (130201)" gives 13, 2 and 130201.
    ASSERT_EQ(std::sscanf(first.c_str() + start.size(), "%d.%1d0, (%d)", &major_shown, &minor_shown,
                          &number_shown),
              3)
        << first;
    EXPECT_EQ(major_shown, major);
    EXPECT_EQ(minor_shown, minor);
    // The patch level appears in this number alone: 13.2.1 is 130201.
    EXPECT_EQ(number_shown, major * 10000 + minor * 100 + patch);
}
#endif

} // namespace

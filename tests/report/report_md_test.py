"""usage: report_md_test.py

report.md as written from the fixed results (fixed_report.py), read back as
a user reads it, and the summary that the console shows."""

import statistics
import unittest

from fixed_report import OUTCOMES, RATIO, REFUSAL, Written, section, table_after, table_rows
from outcomes import CALL_SHAPE, PLANS
from reporting.judging import aggregate, verdicts
from reporting.reading import parse
from reporting.writing import report_md


class ReportMarkdown(Written):
    def test_a_table_per_toolchain_with_a_column_per_deliverable_that_gave_figures(self):
        for toolchain, columns in [
            ("gcc", ["tavik", "tavik-dyn", "tavik-ext"]),
            ("clang", ["tavik"]),
        ]:
            with self.subTest(toolchain):
                rows = table_after(
                    section(self.text, f"### {toolchain}"), "Time-stamp-counter clocks per element"
                )
                self.assertEqual(rows[0], ["measurement"] + columns)
                self.assertEqual(
                    [row[0] for row in rows[1:]],
                    [" ".join(m.label[:-1].split()) for m in PLANS.every],
                )
                self.assertTrue(
                    all(
                        len(line) <= 100
                        for line in section(self.text, f"### {toolchain}").splitlines()
                        if line.startswith("|")
                    )
                )

    def test_cells(self):
        rows = {
            row[0]: row[1:]
            for row in table_after(section(self.text, "### gcc"), "Time-stamp-counter")
        }
        cases = [
            ("one run", "_abs64 Unroll: default", 0, "0.75"),
            ("outside a basic plan", "absx Unroll(0) novector", 0, report_md.NOT_IN_PLAN),
            ("minimum / median of three runs", "_abs64 Unroll(0)", 2, "0.54 / 0.54"),
            (
                "the median, not the mean, and the spread marked",
                "abs Unroll(0)",
                2,
                "0.50 / 0.60 *",
            ),
        ]
        for name, label, column, expected in cases:
            with self.subTest(name):
                self.assertEqual(rows[label][column], expected)

    def test_refused_and_failed_deliverables_are_footnotes(self):
        self.assertIn(f"- tavik-ext-avx: {REFUSAL}", section(self.text, "### gcc"))
        self.assertIn(
            "- tavik-dyn: clang tavik-dyn crashed (SIGSEGV)", section(self.text, "### clang")
        )
        self.assertNotIn(
            parse.REFUSED, "".join(line for line in self.text.splitlines() if line.startswith("|"))
        )
        self.assertIn(
            "## Failures\n\n- clang tavik-dyn: clang tavik-dyn crashed (SIGSEGV)", self.text
        )

    def test_core_cycles_are_the_clocks_times_the_ratio(self):
        rows = {
            row[0]: row[1:]
            for row in table_after(
                section(self.text, "### gcc"),
                f"Estimated core cycles per element, minimum: each run's fastest call (clocks ×"
                f" {RATIO:.4f})",
            )
        }
        self.assertEqual(rows["_abs64 Unroll: default"][0], f"{0.75 * RATIO:.2f}")
        self.assertEqual(rows["abs Unroll(0)"][2], f"{0.50 * RATIO:.2f} / {0.60 * RATIO:.2f} *")

    def test_summary_compares_per_measurement_the_deliverables_that_differ_in_one_setting(self):
        rows = table_after(self.text, "## Summary")
        self.assertEqual(rows[0], report_md.SUMMARY_HEADER)
        # gcc's tavik-dyn against tavik, one run each: the ratios of the
        # basic plan's four measurements, none of them a verdict.
        ratios = [(0.25 + i / 100) / (0.75 + i / 100) for i in range(4)]
        mean = statistics.geometric_mean(ratios)
        quartile = verdicts.lower_quartile(CALL_SHAPE) * RATIO
        self.assertEqual(
            rows[1:],
            [
                [
                    "gcc",
                    "Unroll: default",
                    "tavik-dyn",
                    "tavik (shared runtime)",
                    # In core cycles, the verdicts' figure: the calls' lower quartile.
                    f"{statistics.geometric_mean([0.25, 0.26, 0.27, 0.28]) * quartile:.2f} /"
                    f" {statistics.geometric_mean([0.75, 0.76, 0.77, 0.78]) * quartile:.2f}",
                    f"{statistics.geometric_mean([0.25, 0.26, 0.27, 0.28]):.2f} /"
                    f" {statistics.geometric_mean([0.75, 0.76, 0.77, 0.78]):.2f}",
                    f"{mean:.3f} ({min(ratios):.2f}–{max(ratios):.2f})",
                    "0 of 4",
                    "can't tell",
                ]
            ],
        )
        # On the console, per toolchain and narrow enough for 100 columns.
        self.assertEqual(self.summary.splitlines()[0], "gcc:")
        narrow = [[row[i] for i in (1, 2, 3, 6, 7, 8)] for row in rows]
        for row in narrow[1:]:
            row[2] = row[2].split(" (")[0]
        self.assertEqual(table_rows(self.summary), narrow)
        self.assertTrue(all(len(line) <= 100 for line in self.summary.splitlines()))

    def test_no_summary_table_for_a_single_deliverable(self):
        single = [o for o in OUTCOMES if o.deliverable == "tavik-ext"]
        columns = aggregate.columns(single, ["gcc"], PLANS)
        text = report_md.summary_table(aggregate.summary_rows(columns, ["gcc"], PLANS), columns)
        self.assertNotIn("|", text)
        self.assertIn("nothing to compare", text)

    def test_header_names_the_context_and_the_skips(self):
        for expected in [
            "- date: 2026-01-02T03:04:05+00:00, host bench-1",
            "- commit: 0123456789abcdef (the tree has changes)",
            "- gcc: g++-12 (Debian) 12.2.0; GNU ld 2.40",
            "- mingw skipped: wine is not installed (apt-get install wine wine64)",
        ]:
            self.assertIn(expected, self.text.split("## Summary")[0])

    def test_report_names_the_machine_and_the_warnings(self):
        for expected in [
            "Test CPU (vendor AuthenticAMD",
            "hypervisor: KVMKVMKVM",
            "2500.00 MHz",
            "1.2500 (median of 3 rounds",
            "spread 1.60%",
            "-mcpu=znver3",
            "no invariant time-stamp counter (constant_tsc missing)",
            "the figures hold for this guest only",
            "use the estimated core-cycle table",
            "minimum / median of 3 runs",
            # gcc: tavik, tavik-dyn, tavik-ext three times; clang: tavik.
            "- while measuring (read from /proc): 6 of 6 runs bound to CPU 0 alone; 3 of 6 at nice"
            " -20",
        ]:
            self.assertIn(expected, self.text)

    def test_loops_table_puts_the_prediction_beside_the_measurement(self):
        rows = {
            row[0]: row[1:]
            for row in table_after(self.text.split("## The loops")[1], "| measurement")
        }
        # No limit without the probes of the core.
        self.assertEqual(rows["_abs64 Unroll: default"][0], f"? / 0.50 / {0.75 * RATIO:.2f}")

    def test_the_nanosecond_table_gives_three_digits(self):
        rows = {
            row[0]: row[1:]
            for row in table_after(section(self.text, "### gcc"), "Nanoseconds per element")
        }
        # tavik-dyn's absx64 default: 0.26 clocks at 2.5 GHz, 0.104 ns.
        self.assertEqual(rows["absx64 Unroll: default"][1], "0.104")
        self.assertEqual(rows["abs Unroll(0)"][2], "0.200 / 0.240 *")


class FromCalls(unittest.TestCase):
    """The cells' figures from their twins' records of every call."""

    @staticmethod
    def columns(rare_fast_run=None, clocks=(1.0, 1.0, 1.0)):
        """tavik-dyn against tavik, three runs each, each of 100 calls at
        the same level but for a rare call twice as fast in one run of
        tavik-dyn; each run by its own clock before and after its calls."""
        outcomes = []
        for deliverable in ("tavik", "tavik-dyn"):
            for number, clock in enumerate(clocks, start=1):
                outcome = parse.Outcome("gcc", deliverable, number, parse.Kind.FIGURES)
                for m in PLANS.of[deliverable]:
                    ticks = [2_000_001 + 20_000 * (i % 7) for i in range(100)]
                    if deliverable == "tavik-dyn" and number == rare_fast_run:
                        ticks[37] = 1_000_000
                    calls = parse.Calls(tuple(ticks), tuple(ticks), 10**9, clock, clock * 1.02)
                    fastest = min(ticks) / parse.ELEMENTS
                    outcome.results.append(
                        parse.Result(
                            "gcc",
                            deliverable,
                            number,
                            m.label,
                            m.function,
                            m.group,
                            round(fastest, 2),
                            0.4,
                            m.kernel,
                            calls=calls,
                        )
                    )
                outcomes.append(outcome)
        return aggregate.columns(outcomes, ["gcc"], PLANS)

    def test_the_quartile_and_the_block_s_clock(self):
        tavik = self.columns(clocks=(1.0, 1.5, 2.0))[0]
        label = PLANS.of["tavik"][0].label
        # Of 0..6 × 20000 ticks over 2000001, the lower quartile is the
        # 25th of 100 calls sorted: 15 calls of each level, so level 1.
        level = (2_000_001 + 20_000) / parse.ELEMENTS
        for run, clock in enumerate((1.0, 1.5, 2.0)):
            self.assertAlmostEqual(tavik.quartile_runs[label][run], level * clock * 1.01)
            self.assertAlmostEqual(tavik.cycle_runs[label][run], clock * 1.01)
        self.assertAlmostEqual(
            tavik.call_spread(label), (2_000_001 + 100_000) / 2_000_001 * 100 - 100
        )

    def test_a_rare_fast_call_moves_the_minimum_and_not_the_verdict(self):
        label = PLANS.of["tavik"][0].label
        steady_tavik, steady_dyn = self.columns()
        steady = [
            aggregate.judge_cells(
                steady_tavik, label, steady_dyn, label, verdicts.NoiseFloor()
            ).word
        ]
        tavik, dyn = self.columns(rare_fast_run=2)
        self.assertAlmostEqual(dyn.cycles[label].minimum, 1_000_000 / parse.ELEMENTS * 1.01)
        self.assertEqual(dyn.quartiles[label], tavik.quartiles[label])
        rare = aggregate.judge_cells(tavik, label, dyn, label, verdicts.NoiseFloor())
        self.assertEqual([rare.word], steady)
        self.assertEqual(rare.word, verdicts.SAME)

    def test_every_aggregate_comes_from_one_set_of_figures(self):
        label = PLANS.of["tavik"][0].label
        for column in self.columns(rare_fast_run=1, clocks=(1.3, 1.0, 1.2)):
            for figures, runs in (
                (column.cycles, column.cycle_runs),
                (column.quartiles, column.quartile_runs),
            ):
                found = figures[label]
                self.assertEqual(found.minimum, min(runs[label]))
                self.assertEqual(found.median, statistics.median(runs[label]))
                self.assertLessEqual(found.minimum, found.median)


if __name__ == "__main__":
    unittest.main()

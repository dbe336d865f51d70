"""usage: placement_test.py

The placement sweep's arithmetic on fixed results: the figure at today's
placement and the range over placements and runs, today's figure far from
the sweep's median, and its comparisons of toolchains, targets and
directive groups by the summary's judge (a change must hold at every
placement, beyond the noise floor, on three runs a side; otherwise it says
at how many placements each is the faster), with the jobs and paths the
sweep runs."""

import tempfile
import unittest

import product_tables
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate, verdicts
from reporting.reading import parse
from reporting.runs import placement, run

LABEL = PLANS.every[8].label  # "_abs64 Unroll(0) novector:"


def outcome(toolchain, clocks, deliverable="tavik-ext", run=1):
    """A run with figures, LABEL at clocks and the other measurements at 1.0."""
    return figures_outcome(
        toolchain, deliverable, run, lambda _, m: clocks if m.label == LABEL else 1.0
    )


def runs(toolchain, today, moved, deliverable="tavik-ext"):
    """The runs of LABEL at today's placement and the sweep's (offset,
    outcome) pairs, from today's clocks and, per offset, the clocks of the
    twin moved by it."""
    swept = [
        (offset, outcome(toolchain, clocks, deliverable, run))
        for offset, values in moved.items()
        for run, clocks in enumerate(values, 1)
    ]
    return [
        outcome(toolchain, clocks, deliverable, run) for run, clocks in enumerate(today, 1)
    ], swept


def spread(toolchain, today, moved):
    """The Spread of LABEL from runs at today's placement and, per offset,
    the runs of the twin moved by it."""
    return placement.spreads(*runs(toolchain, today, moved))[toolchain, "tavik-ext", LABEL]


class Spreads(unittest.TestCase):
    def test_today_and_the_range_over_placements_and_runs(self):
        found = spread("gcc", [1.13, 1.15], {0: [1.14, 1.0], 16: [1.57, 1.56], 32: [1.13]})
        self.assertEqual(found.today, 1.13)
        self.assertEqual((found.minimum, found.maximum), (1.0, 1.57))
        self.assertEqual(found.median, 1.14)
        self.assertEqual(found.by_offset, {0: 1.0, 16: 1.56, 32: 1.13})
        self.assertEqual(found.runs, 7)

    def test_only_measurements_with_figures_at_today_s_placement(self):
        refused = parse.Outcome("gcc", "tavik-ext-avx", 1, parse.Kind.REFUSED, parse.REFUSED)
        found = placement.spreads(
            [outcome("gcc", 1.0), refused], [(16, outcome("gcc", 2.0, "tavik-ext-avx"))]
        )
        self.assertEqual({key[1] for key in found}, {"tavik-ext"})
        self.assertEqual(len(found), len(PLANS.every))


def judged_by_the_report(today, swept, floor_percent=0.0):
    """The Spreads of the runs and the report's judge on their cells."""
    toolchains = list(dict.fromkeys(o.toolchain for o in today))
    judge = aggregate.cell_judge(
        aggregate.columns(today, toolchains, PLANS),
        verdicts.NoiseFloor(floor_percent),
        aggregate.swept_runs(swept),
    )
    return placement.spreads(today, swept), judge


def toolchains_compared(gcc, clang, floor_percent=0.0):
    """gcc's LABEL against clang's: each as (runs today, runs per offset)."""
    gcc_runs, gcc_swept = runs("gcc", *gcc)
    clang_runs, clang_swept = runs("clang", *clang)
    found, judge = judged_by_the_report(
        gcc_runs + clang_runs, gcc_swept + clang_swept, floor_percent
    )
    compared = placement.toolchain_comparisons(PLANS, found, ["tavik-ext"], judge)
    return {c.label: c for c in compared}[LABEL].comparison


class Toolchains(unittest.TestCase):
    # (what, gcc: today and moved, clang: today and moved, noise floor, a change?)
    CASES = [
        (
            "apart at every placement",
            ([1.5, 1.51, 1.52], {16: [1.6, 1.61, 1.62]}),
            ([1.0, 1.01, 1.02], {16: [1.1, 1.11, 1.12]}),
            0.0,
            True,
        ),
        (
            "apart when pooled, not at every placement",
            ([1.5, 1.51, 1.52], {0: [1.5, 1.51, 1.52], 16: [1.2, 1.21, 1.22]}),
            ([1.0, 1.01, 1.02], {0: [1.0, 1.01, 1.02], 16: [1.3, 1.31, 1.32]}),
            0.0,
            False,
        ),
        (
            "apart, but within the noise floor",
            ([1.5, 1.51, 1.52], {16: [1.6, 1.61, 1.62]}),
            ([1.0, 1.01, 1.02], {16: [1.1, 1.11, 1.12]}),
            60.0,
            False,
        ),
        ("one run a side", ([1.5], {16: [1.6]}), ([1.0], {16: [1.1]}), 0.0, False),
        # As measured once: gcc's 1.13 against clang's 1.52, where clang's
        # loop moved runs at 0.9 and gcc's at 1.57.
        (
            "a difference inside the ranges",
            ([1.13, 1.14, 1.15], {16: [1.57, 1.58, 1.59]}),
            ([1.52, 1.53, 1.54], {16: [0.9, 0.91, 0.92]}),
            0.0,
            False,
        ),
    ]

    def test_a_change_only_where_the_summary_s_judge_finds_one(self):
        for what, gcc, clang, floor, real in self.CASES:
            for first, second in [(gcc, clang), (clang, gcc)]:
                comparison = toolchains_compared(first, second, floor)
                with self.subTest(what, mirrored=first is clang):
                    self.assertEqual(comparison.real, real)
                    text = comparison.text("gcc", "clang")
                    if real:
                        faster = "clang" if first is gcc else "gcc"
                        slower = "gcc" if faster == "clang" else "clang"
                        self.assertEqual(text, f"{faster} 1.50 times as fast as {slower}")
                    else:
                        placements = ".* placements: (same|can't tell)"
                        self.assertRegex(
                            text, rf"^(gcc and clang: {placement.NOISE}|{placements})$"
                        )

    def test_winning_at_three_of_four_placements_is_not_a_speed_up(self):
        # clang's SSE4.2 _abs64 against its baseline, as once measured: 0.62
        # at today's placement, 0.37, 0.37 and 0.36 at the others.
        new_runs, new_swept = runs(
            "clang", [0.62], {16: [0.37], 32: [0.37], 48: [0.36]}, "tavik-ext-sse42"
        )
        base_runs, base_swept = runs("clang", [0.55], {16: [0.55], 32: [0.56], 48: [0.55]})
        found, judge = judged_by_the_report(new_runs + base_runs, new_swept + base_swept)
        compared = placement.target_comparisons(PLANS, found, judge)
        comparison = {c.label: c for c in compared}[LABEL].comparison
        self.assertFalse(comparison.real)
        self.assertEqual(
            comparison.text("tavik-ext-sse42", "tavik-ext"),
            "tavik-ext-sse42 faster at 3 of 4 placements: can't tell",
        )
        # Today's figure lies far above the sweep's median, and says so.
        sse42 = found["clang", "tavik-ext-sse42", LABEL]
        self.assertAlmostEqual(placement.off_today(sse42), (0.62 / 0.37 - 1) * 100)
        self.assertIsNone(placement.off_today(found["clang", "tavik-ext", LABEL]))
        table = placement.sweep_table(
            PLANS, {("clang", "tavik-ext-sse42", LABEL): sse42}, "clang", ["tavik-ext-sse42"], 3, 1
        )
        self.assertIn("0.62 (+68% against the median) [0.36–0.62", table)


class Groups(unittest.TestCase):
    def test_directive_groups_each_against_the_one_before(self):
        # _abs64's novector loop at 1.13–1.59 against its Unroll(0) loop at
        # 1.0 everywhere: apart; every other pair is 1.0 against 1.0.
        today, swept = runs("gcc", [1.13, 1.14, 1.15], {16: [1.57, 1.58, 1.59]})
        found, judge = judged_by_the_report(today, swept)
        compared = placement.group_comparisons(PLANS, found, judge)
        self.assertEqual(len(compared), 2 * len(PLANS.functions))
        real = [
            (c.where, c.label, c.a, c.b, c.comparison.text(c.a, c.b))
            for c in compared
            if c.comparison.real
        ]
        self.assertEqual(
            real,
            [
                (
                    "gcc tavik-ext",
                    "_abs64",
                    "Unroll(0) novector",
                    "Unroll(0)",
                    "Unroll(0) 1.13 times as fast as Unroll(0) novector",
                )
            ],
        )
        self.assertEqual({c.comparison.word for c in compared if not c.comparison.real}, {"same"})


class Targets(unittest.TestCase):
    # (what, tavik-ext-sse42: today and moved, tavik-ext: today and moved,
    # the summary's word)
    CASES = [
        (
            "apart at every placement, not when pooled",
            ([1.0, 1.01, 1.02], {16: [2.0, 2.01, 2.02]}),
            ([1.1, 1.11, 1.12], {16: [2.2, 2.21, 2.22]}),
            "faster",
        ),
        (
            "apart when pooled, not at every placement",
            ([1.0, 1.01, 1.02], {0: [1.0, 1.01, 1.02], 16: [1.3, 1.31, 1.32]}),
            ([1.5, 1.51, 1.52], {0: [1.5, 1.51, 1.52], 16: [1.2, 1.21, 1.22]}),
            "can't tell",
        ),
        (
            "apart everywhere",
            ([1.0, 1.01, 1.02], {16: [1.0, 1.01, 1.02]}),
            ([1.5, 1.51, 1.52], {16: [1.5, 1.51, 1.52]}),
            "faster",
        ),
    ]

    def test_a_target_is_judged_as_the_summary_judges_it(self):
        for what, (new_today, new_moved), (base_today, base_moved), word in self.CASES:
            new_runs, new_swept = runs("gcc", new_today, new_moved, "tavik-ext-sse42")
            base_runs, base_swept = runs("gcc", base_today, base_moved)
            today, swept = new_runs + base_runs, new_swept + base_swept
            columns = aggregate.columns(today, ["gcc"], PLANS)
            summary = aggregate.summary_rows(
                columns, ["gcc"], PLANS, swept=aggregate.swept_runs(swept)
            )
            found, judge = judged_by_the_report(today, swept)
            compared = {c.label: c for c in placement.target_comparisons(PLANS, found, judge)}
            comparison = compared[LABEL].comparison
            verdict = {j.measurement.label: j.verdict for row in summary for j in row.judged}[LABEL]
            with self.subTest(what):
                self.assertEqual(verdict.word, word)
                self.assertEqual((comparison.word, comparison.ratio), (word, verdict.ratio))
                text = comparison.text("tavik-ext-sse42", "tavik-ext")
                if word == "faster":
                    self.assertEqual(
                        text, f"tavik-ext-sse42 {1 / verdict.ratio:.2f} times as fast as tavik-ext"
                    )
                else:
                    self.assertIn("can't tell", text)


class Jobs(unittest.TestCase):
    def test_offsets_and_paths(self):
        with tempfile.TemporaryDirectory() as build:
            product_tables.write_build_table(
                build, parse.source_catalogue().products, every_twin=True
            )
            paths = parse.build_products(build).placements
            found = placement.jobs(paths, PLANS.offsets, "mingw", ["tavik-ext"], 3, ["wine"])
        self.assertEqual(
            found,
            [
                run.Job(
                    "mingw",
                    "tavik-ext",
                    f"{build}/measure/placement-{offset}-tavik-ext",
                    ("wine",),
                    offset,
                )
                for offset in (0, 16, 32)
            ],
        )
        for count in (0, len(PLANS.offsets) + 1):
            with self.subTest(count=count), self.assertRaises(ValueError):
                placement.offsets(PLANS.offsets, count)


if __name__ == "__main__":
    unittest.main()

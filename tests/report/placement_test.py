"""usage: placement_test.py

The placement sweep's arithmetic on fixed results: the figure at today's
placement and the range over placements and runs, today's figure far from
the sweep's median, and the comparison rule (a difference inside the ranges
or within the noise floor is no speed-up, and says at how many placements
each is the faster; one outside them a speed-up), a deliverable against its
base by the summary's own verdict, with the jobs and paths the sweep runs."""

import tempfile
import unittest

import product_tables
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate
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


class Rule(unittest.TestCase):
    # (what, a: today and moved, b: today and moved, a speed-up?)
    CASES = [
        # As measured once: gcc's 1.13 against clang's 1.52, where clang's
        # loop moved runs at 0.9 and gcc's at 1.57.
        ("difference inside the ranges", ([1.13], {16: [1.57]}), ([1.52], {16: [0.9]}), False),
        ("ranges that touch", ([1.0], {16: [1.2]}), ([1.2], {16: [1.3]}), False),
        ("one range inside the other", ([1.0], {16: [2.0]}), ([1.5], {16: [1.6]}), False),
        ("apart at every placement", ([1.0], {16: [1.05]}), ([1.5], {16: [1.45]}), True),
        ("small, but beyond the runs' range", ([1.0], {0: [1.01]}), ([1.03], {0: [1.04]}), True),
        ("a tenth apart, runs spread wider", ([1.0, 1.3], {}), ([1.1, 1.2], {}), False),
    ]

    def test_a_difference_is_a_speed_up_only_outside_the_ranges(self):
        for what, (a_today, a_moved), (b_today, b_moved), real in self.CASES:
            a, b = spread("gcc", a_today, a_moved), spread("clang", b_today, b_moved)
            with self.subTest(what):
                self.assertEqual(placement.compare(a, b).real, real)
                self.assertEqual(placement.compare(b, a).real, real)
                text = placement.compare(a, b).text("gcc", "clang")
                if real:
                    self.assertNotIn(placement.NOISE, text)
                    self.assertIn("times as fast as", text)
                else:
                    self.assertRegex(
                        text, rf"^(gcc and clang: {placement.NOISE}|.* placements: can't tell)$"
                    )

    def test_winning_at_three_of_four_placements_is_not_a_speed_up(self):
        # clang's SSE4.2 _abs64 against its baseline, as once measured: 0.62
        # at today's placement, 0.37, 0.37 and 0.36 at the others.
        sse42 = spread("clang", [0.62], {16: [0.37], 32: [0.37], 48: [0.36]})
        baseline = spread("clang", [0.55], {16: [0.55], 32: [0.56], 48: [0.55]})
        comparison = placement.compare(sse42, baseline)
        self.assertFalse(comparison.real)
        self.assertEqual(
            comparison.text("tavik-ext-sse42", "tavik-ext"),
            "tavik-ext-sse42 faster at 3 of 4 placements: can't tell",
        )
        # Today's figure lies far above the sweep's median, and says so.
        self.assertAlmostEqual(placement.off_today(sse42), (0.62 / 0.37 - 1) * 100)
        self.assertIsNone(placement.off_today(baseline))
        table = placement.sweep_table(
            PLANS, {("clang", "tavik-ext-sse42", LABEL): sse42}, "clang", ["tavik-ext-sse42"], 3, 1
        )
        self.assertIn("0.62 (+68% against the median) [0.36–0.62", table)

    def test_a_difference_within_the_noise_floor_is_no_speed_up(self):
        a, b = spread("gcc", [1.0], {16: [1.05]}), spread("clang", [1.2], {16: [1.25]})
        self.assertTrue(placement.compare(a, b).real)
        self.assertFalse(placement.compare(a, b, floor_percent=24.0).real)

    def test_a_speed_up_beyond_the_mirror_of_the_floor_is_one(self):
        # clang's tavik-ext-avx against tavik-ext, abs, under a floor of 70.68%:
        # 0.11–0.13 against 0.23–0.25 at every placement, 2.0 times as fast.
        avx = spread("clang", [0.12], {0: [0.11], 16: [0.13], 32: [0.12], 48: [0.115]})
        sse2 = spread("clang", [0.24], {0: [0.23], 16: [0.25], 32: [0.24], 48: [0.235]})
        for a, b in [(avx, sse2), (sse2, avx)]:
            self.assertTrue(placement.compare(a, b, floor_percent=70.68).real)
        self.assertEqual(
            placement.compare(sse2, avx, floor_percent=70.68).text("tavik-ext", "tavik-ext-avx"),
            "tavik-ext-avx 2.00 times as fast as tavik-ext",
        )

    def test_the_speed_up_names_the_faster(self):
        slow, fast = spread("gcc", [1.5], {16: [1.6]}), spread("clang", [1.0], {16: [1.1]})
        self.assertEqual(
            placement.compare(slow, fast).text("gcc", "clang"), "clang 1.50 times as fast as gcc"
        )
        self.assertEqual(
            placement.compare(fast, slow).text("clang", "gcc"), "clang 1.50 times as fast as gcc"
        )


class Comparisons(unittest.TestCase):
    def test_directive_groups_each_against_the_one_before(self):
        # _abs64's novector loop at 1.13–1.57 against its Unroll(0) loop at
        # 1.0 everywhere: apart; every other pair is 1.0 against 1.0.
        found = placement.spreads([outcome("gcc", 1.13)], [(16, outcome("gcc", 1.57))])
        compared = placement.group_comparisons(PLANS, found)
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
            compared = placement.target_comparisons(
                PLANS, placement.spreads(today, swept), aggregate.judged_pairs(summary)
            )
            found = {c.label: c for c in compared}[LABEL]
            verdict = {j.measurement.label: j.verdict for row in summary for j in row.judged}[LABEL]
            with self.subTest(what):
                self.assertEqual(verdict.word, word)
                self.assertEqual(found.comparison.real, word != "can't tell")
                text = found.comparison.text(found.a, found.b)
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

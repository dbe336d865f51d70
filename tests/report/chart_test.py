"""usage: chart_test.py

The chart's marks as the SVG holds them, drawn from fixed calls: every call
a dot, each run's lower quartile and fastest call at their values, the
loop's limit a line at its value, a bar where no calls were recorded, and
a legend that names each kind of mark."""

import dataclasses
import math
import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from fixed_report import CALIBRATION, MACHINE, OUTCOMES, RATIO, png_size
from limits_test import with_limits
from outcomes import PLANS
from reporting.judging import aggregate, verdicts
from reporting.reading import parse
from reporting.runs import twins
from reporting.writing import chart

SVG = "{http://www.w3.org/2000/svg}"
# gcc's tavik-ext with its calls, in the twin's place; gcc's tavik without.
WITH_CALLS = [
    dataclasses.replace(o, gate=twins.GATE)
    for o in OUTCOMES
    if (o.toolchain, o.deliverable) == ("gcc", "tavik-ext")
]
WITHOUT_CALLS = [
    dataclasses.replace(o, results=[dataclasses.replace(r, calls=None) for r in o.results])
    for o in OUTCOMES
    if (o.toolchain, o.deliverable) == ("gcc", "tavik")
]


def drawn(folder):
    report = aggregate.Report(
        toolchains=["gcc"],
        outcomes=WITH_CALLS + WITHOUT_CALLS,
        plans=PLANS,
        machine=MACHINE,
        calibration=CALIBRATION,
        mcpu="znver3",
        loops=with_limits(),
        repeat=3,
    )
    results = aggregate.gather(report)
    chart.draw(results, *(os.path.join(folder, name) for name in chart.FILES))
    with open(os.path.join(folder, "report.svg")) as source:
        return results, source.read()


def groups(svg):
    root = ElementTree.fromstring(svg)
    return {g.get("id"): g for g in root.iter(SVG + "g") if g.get("id")}


def marker_ys(group):
    return [float(use.get("y")) for use in group.iter(SVG + "use")]


def line_ys(group):
    found = []
    for path in group.iter(SVG + "path"):
        numbers = [float(n) for n in re.findall(r"-?[\d.]+", path.get("d"))]
        found += numbers[1::2]
    return found


class Marks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            cls.results, cls.svg = drawn(folder)
            cls.size = png_size(os.path.join(folder, "report.png"))
        cls.groups = groups(cls.svg)

    def runs(self, label):
        return [r.calls.cycles() for o in WITH_CALLS for r in o.results if r.label == label]

    def height(self, index, label):
        """The SVG's y of a value in the panel, by the dots of a cell's
        slowest and fastest calls (the scale is logarithmic)."""
        calls = [c for run in self.runs(label) for c in run]
        ys = marker_ys(self.groups[chart.gid("calls", "gcc", "tavik-ext", index)])
        low, high = calls.index(min(calls)), calls.index(max(calls))
        per_log = (ys[high] - ys[low]) / math.log(calls[high] / calls[low])
        return lambda value: ys[low] + per_log * math.log(value / calls[low])

    def test_every_call_is_a_dot_and_each_run_s_quartile_and_fastest_at_its_value(self):
        marks = [
            ("quartile", verdicts.lower_quartile),
            ("minimum", min),
        ]
        for index, m in enumerate(PLANS.every):
            if m not in PLANS.of["tavik-ext"]:
                continue
            runs = self.runs(m.label)
            at = self.height(index, m.label)
            with self.subTest(m.label, mark="calls"):
                ys = marker_ys(self.groups[chart.gid("calls", "gcc", "tavik-ext", index)])
                self.assertEqual(len(ys), sum(map(len, runs)))
                for y, value in zip(ys, [c for run in runs for c in run]):
                    self.assertAlmostEqual(y, at(value), delta=0.05)
            for what, figure in marks:
                with self.subTest(m.label, mark=what):
                    ys = marker_ys(self.groups[chart.gid(what, "gcc", "tavik-ext", index)])
                    self.assertEqual(len(ys), len(runs))
                    for y, run in zip(ys, runs):
                        self.assertAlmostEqual(y, at(figure(run)), delta=0.05)

    def test_the_limit_is_a_line_at_its_value_where_the_loop_has_one(self):
        limits = self.results.limits
        for index, m in enumerate(PLANS.every):
            if m not in PLANS.of["tavik-ext"]:
                continue
            limit = limits.get(parse.Cell("gcc", "tavik-ext", m.label))
            group = self.groups.get(chart.gid("limit", "gcc", "tavik-ext", index))
            with self.subTest(m.label, limit=limit):
                if limit is None:
                    self.assertIsNone(group)
                    continue
                at = self.height(index, m.label)
                ys = line_ys(group)
                self.assertEqual(len(ys), 2)
                for y in ys:
                    self.assertAlmostEqual(y, at(limit), delta=0.05)
        self.assertTrue(limits, "the fixture's loops have limits")

    def test_a_cell_without_calls_keeps_its_bar_and_no_dots(self):
        for index, m in enumerate(PLANS.every):
            if m not in PLANS.of["tavik"]:
                continue
            with self.subTest(m.label):
                self.assertIn(chart.gid("bar", "gcc", "tavik", index), self.groups)
                self.assertNotIn(chart.gid("calls", "gcc", "tavik", index), self.groups)
                self.assertNotIn(chart.gid("bar", "gcc", "tavik-ext", index), self.groups)

    def test_the_legend_names_each_kind_of_mark(self):
        for words in [
            "a call: each run's calls in call order",
            "a run's lower quartile of its calls (the verdicts' figure)",
            "a run's fastest call",
            "the loop's limit on this core (none where unknown: ? in report.md)",
            "bar: the runs' minimum (no calls recorded)",
            f"cross-hatched: measured by the twin in the deliverable's place ({twins.MARK})",
        ]:
            with self.subTest(words):
                self.assertIn(words, self.svg)
        self.assertIn("<pattern", self.svg)
        self.assertIn(f"counter clocks × {RATIO:.4f}", self.svg)

    def test_the_chart_is_an_image_of_sensible_size_drawn_alike_each_time(self):
        width, height = self.size
        self.assertTrue(800 <= width <= 4000 and 400 <= height <= 4000, (width, height))
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(drawn(folder)[1], self.svg)


if __name__ == "__main__":
    unittest.main()

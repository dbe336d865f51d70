"""usage: render_test.py

The report's files written together: a chart that cannot be drawn is left
out and not linked, and every file of one full report is what it was (the
golden copy in golden/)."""

import copy
import os
import tempfile
import unittest

import generators_test
from fixed_report import CALIBRATION, CONTEXT, HERE, KERNELS, MACHINE, OUTCOMES, TOOLCHAINS
from limits_test import PROBES, with_limits
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate
from reporting.machine import calibrate
from reporting.writing import chart, render
from reporting.runs import placement

GOLDEN = os.path.join(HERE, "golden")
# Set to write the files of the golden report anew where their change is meant.
UPDATE_GOLDEN = "TAVIK_UPDATE_GOLDEN"


class BrokenChart(unittest.TestCase):
    def test_a_chart_that_cannot_be_drawn_is_left_out_not_linked(self):
        def broken(*_):
            raise ValueError("the chart's figure is too large")

        def half_written(results, png_path, svg_path):
            with open(png_path, "wb") as target:
                target.write(b"\x89PNG")
            raise OSError("No space left on device")

        drawing = chart.draw
        cases = [
            ("not drawn", broken, "the chart's figure is too large"),
            ("the SVG after the PNG fails", half_written, "No space left on device"),
        ]
        for name, draw, reason in cases:
            with self.subTest(name):
                chart.draw = draw
                try:
                    with tempfile.TemporaryDirectory() as folder:
                        report = aggregate.Report(
                            toolchains=TOOLCHAINS,
                            outcomes=OUTCOMES,
                            plans=PLANS,
                            machine=MACHINE,
                            calibration=CALIBRATION,
                            mcpu="znver3",
                            loops=KERNELS,
                            repeat=3,
                        )
                        names = render.write_report(folder, report).names
                        with open(os.path.join(folder, "report.md")) as source:
                            text = source.read()
                        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
                finally:
                    chart.draw = drawing
                self.assertNotIn("report.png", names)
                self.assertNotIn("report.png", text)
                self.assertIn(f"- no chart: {reason}", text)


def golden_report():
    """A report with all of its parts: the fixed results with a second GCC,
    loops with their limits, probes, a placement sweep and the calibrations
    around the runs."""
    kernels = {**with_limits(), **generators_test.LOOPS}
    outcomes = copy.deepcopy(OUTCOMES) + generators_test.outcomes("gcc-11", True)
    placement_runs = [
        (offset, figures_outcome("gcc", deliverable, 1, lambda i, m: 0.5 + offset / 1000 + i / 100))
        for deliverable in ("tavik", "tavik-ext")
        for offset in (0, 16)
    ]
    return aggregate.Report(
        toolchains=TOOLCHAINS + ["gcc-11"],
        outcomes=outcomes,
        plans=PLANS,
        machine=MACHINE,
        calibration=CALIBRATION,
        mcpu="znver3",
        warnings=["a warning"],
        loops=kernels,
        repeat=3,
        notes=["a note"],
        context=dict(CONTEXT),
        probes=PROBES,
        placement_runs=placement_runs,
        placements=placement.spreads(outcomes, placement_runs),
        placement_count=2,
        run_calibrations={
            ("gcc", "tavik-ext", run): (
                calibrate.Brief(1.25, 2500.0),
                calibrate.Brief(1.25 + run / 50, 2500.0),
            )
            for run in (1, 2, 3)
        },
    )


class Golden(unittest.TestCase):
    def test_every_file_is_what_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            rendered = render.write_report(folder, golden_report(), chart=False)
            summary, names = rendered.summary, rendered.names
            found = {"console.txt": summary + "\n" + "\n".join(names) + "\n"}
            for name in names:
                with open(os.path.join(folder, name)) as source:
                    found[name] = source.read()
        if os.environ.get(UPDATE_GOLDEN):
            os.makedirs(GOLDEN, exist_ok=True)
            for name, text in found.items():
                with open(os.path.join(GOLDEN, name), "w") as target:
                    target.write(text)
        self.assertEqual(sorted(found), sorted(os.listdir(GOLDEN)))
        self.maxDiff = 4000
        for name, text in found.items():
            with self.subTest(name), open(os.path.join(GOLDEN, name)) as source:
                # By lines, so that the first line that differs is named.
                self.assertEqual(
                    text.splitlines(True),
                    source.read().splitlines(True),
                    f"set {UPDATE_GOLDEN}=1 if the change is meant",
                )


if __name__ == "__main__":
    unittest.main()

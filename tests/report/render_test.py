"""usage: render_test.py

The report's files as written from the fixed results (fixed_report.py), read
back as a user reads them."""

import copy
import json
import os
import statistics
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import generators_test
from fixed_report import CALIBRATION, CONTEXT, HERE, KERNELS, MACHINE, OUTCOMES, RATIO
from fixed_report import REFUSAL, SPREADING, TOOLCHAINS, all_results, png_size, read_csv
from fixed_report import read_json_results, section, table_after, table_rows
from limits_test import PROBES, with_limits
from outcomes import figures_outcome
from reporting import aggregate, calibrate, chart, compare, parse, placement, render
from reporting import report_md

GOLDEN = os.path.join(HERE, "golden")
# Set to write the files of the golden report anew where their change is meant.
UPDATE_GOLDEN = "TAVIK_UPDATE_GOLDEN"


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        found = calibrate.warnings(MACHINE, CALIBRATION)
        report = aggregate.Report(
            TOOLCHAINS,
            OUTCOMES,
            MACHINE,
            CALIBRATION,
            "znver3",
            found,
            KERNELS,
            3,
            ["mingw skipped: wine is not installed (apt-get install wine wine64)"],
            CONTEXT,
        )
        cls.summary, cls.names = render.write_report(cls.folder.name, report)
        cls.text = cls.read("report.md")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.folder.name, name)) as source:
            return source.read()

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
                    [" ".join(m.label[:-1].split()) for m in parse.EXTENDED_PLAN],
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
                f"Estimated core cycles per element (clocks × {RATIO:.4f})",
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
        self.assertEqual(
            rows[1:],
            [
                [
                    "gcc",
                    "Unroll: default",
                    "tavik-dyn",
                    "tavik (shared runtime)",
                    f"{statistics.geometric_mean([0.25, 0.26, 0.27, 0.28]) * RATIO:.2f} /"
                    f" {statistics.geometric_mean([0.75, 0.76, 0.77, 0.78]) * RATIO:.2f}",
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
        columns = aggregate.columns(single, ["gcc"])
        text = report_md.summary_table(aggregate.summary_rows(columns, ["gcc"]), columns)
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

    def test_csv_and_json_hold_every_result_the_last_outcome_s_too(self):
        self.assertEqual(OUTCOMES[-1].results[-1].deliverable, "tavik")
        self.assertEqual(read_csv(os.path.join(self.folder.name, "results.csv")), all_results())
        self.assertEqual(
            read_json_results(os.path.join(self.folder.name, "results.json")), all_results()
        )
        header = self.read("results.csv").splitlines()[0].split(",")
        self.assertEqual(header[-1], "core_cycles")
        first = self.read("results.csv").splitlines()[1].split(",")
        self.assertAlmostEqual(float(first[-1]), 0.75 * RATIO)

    def test_json_aggregates_and_keys(self):
        document = json.loads(self.read("results.json"))
        spreading = next(
            a
            for a in document["aggregates"]
            if a["deliverable"] == "tavik-ext" and a["label"] == SPREADING
        )
        self.assertEqual(
            spreading["clocks"],
            {
                "min": 0.50,
                "median": 0.60,
                "max": 0.95,
                "spread_percent": (0.95 - 0.50) / 0.50 * 100,
            },
        )
        self.assertTrue(spreading["flagged"])
        self.assertEqual(spreading["kernel"], "sum_abs_unroll0")
        loop_kernels = {(r["toolchain"], r["deliverable"], r["kernel"]) for r in document["loops"]}
        result_kernels = {
            (r["toolchain"], r["deliverable"], r["kernel"])
            for r in document["results"]
            if (r["toolchain"], r["deliverable"]) in KERNELS
        }
        self.assertEqual(loop_kernels, result_kernels)
        self.assertEqual(document["context"]["host"], "bench-1")
        self.assertEqual(document["context"]["repeat"], 3)

    def test_json_aggregates_are_the_runs_own_figures_unrounded(self):
        document = json.loads(self.read("results.json"))
        runs = {}
        for r in document["results"]:
            key = (r["toolchain"], r["deliverable"], r["label"])
            runs.setdefault(key, {"clocks": [], "ns": []})
            runs[key]["clocks"].append(r["clocks"])
            runs[key]["ns"].append(r["ns"])
        for a in document["aggregates"]:
            figures = runs[(a["toolchain"], a["deliverable"], a["label"])]
            for kind in ("clocks", "ns"):
                with self.subTest(f"{a['deliverable']} {a['label']} {kind}"):
                    values = figures[kind]
                    self.assertEqual(
                        [a[kind]["min"], a[kind]["median"], a[kind]["max"]],
                        [min(values), statistics.median(values), max(values)],
                    )

    def test_the_nanosecond_table_gives_three_digits(self):
        rows = {
            row[0]: row[1:]
            for row in table_after(section(self.text, "### gcc"), "Nanoseconds per element")
        }
        # tavik-dyn's absx64 default: 0.26 clocks at 2.5 GHz, 0.104 ns.
        self.assertEqual(rows["absx64 Unroll: default"][1], "0.104")
        self.assertEqual(rows["abs Unroll(0)"][2], "0.200 / 0.240 *")

    def test_json_follows_its_schema(self):
        document = json.loads(self.read("results.json"))
        self.assertEqual(compare.check(document), "")
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed (scripts/deps test)")
        with open(
            os.path.join(HERE, "..", "..", "scripts", "reporting", "results.schema.json")
        ) as source:
            schema = json.load(source)
        jsonschema.validate(document, schema)
        broken = json.loads(self.read("results.json"))
        broken["results"][0]["kernel"] = "sum_something"
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.validate(broken, schema)

    def test_loops_md_has_contents_and_shows_a_folded_function_once(self):
        text = self.read("loops.md")
        contents = section(text, "## Contents", "##")
        self.assertIn("- gcc: [tavik](#gcc-tavik), [tavik-ext](#gcc-tavik-ext)", contents)
        for target in ["gcc-tavik", "gcc-tavik-ext"]:
            self.assertIn(f'<a id="{target}"></a>', text)
        ext = text.split('<a id="gcc-tavik-ext"></a>')[1]
        self.assertIn("One function for `sum_abs`, `sum_absx` (folded by the linker).", ext)
        self.assertIn(
            "### absx Unroll: default: `sum_absx`\n\nThe same function as [`sum_abs`]"
            "(#gcc-tavik-ext-sum-abs) (folded by the linker)",
            ext,
        )
        self.assertIn('<a id="gcc-tavik-ext-sum-abs"></a>', ext)
        # Twelve measurements, one of them folded into another: eleven listings.
        self.assertEqual(ext.count("```") // 2, 11)

    def test_chart_is_an_image_of_sensible_size_with_the_spread_marked(self):
        width, height = png_size(os.path.join(self.folder.name, "report.png"))
        self.assertTrue(800 <= width <= 4000 and 400 <= height <= 4000, (width, height))
        root = ElementTree.parse(os.path.join(self.folder.name, "report.svg")).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertIn("<pattern", self.read("report.svg"))
        self.assertIn("hatched: runs spread by more than 3%", self.read("report.svg"))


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
                            TOOLCHAINS, OUTCOMES, MACHINE, CALIBRATION, "znver3", [], KERNELS, 3
                        )
                        _, names = render.write_report(folder, report)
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
    report = aggregate.Report(
        TOOLCHAINS + ["gcc-11"],
        outcomes,
        MACHINE,
        CALIBRATION,
        "znver3",
        ["a warning"],
        kernels,
        3,
        ["a note"],
        dict(CONTEXT),
    )
    report.probes = PROBES
    report.placement_runs = [
        (offset, figures_outcome("gcc", deliverable, 1, lambda i, m: 0.5 + offset / 1000 + i / 100))
        for deliverable in ("tavik", "tavik-ext")
        for offset in (0, 16)
    ]
    report.placements = placement.spreads(report.outcomes, report.placement_runs)
    report.placement_count = 2
    report.run_calibrations = {
        ("gcc", "tavik-ext", run): (
            calibrate.Brief(1.25, 2500.0),
            calibrate.Brief(1.25 + run / 50, 2500.0),
        )
        for run in (1, 2, 3)
    }
    return report


class Golden(unittest.TestCase):
    def test_every_file_is_what_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            summary, names = render.write_report(folder, golden_report(), chart=False)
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
                self.assertEqual(text, source.read(), f"set {UPDATE_GOLDEN}=1 if it is meant")


if __name__ == "__main__":
    unittest.main()

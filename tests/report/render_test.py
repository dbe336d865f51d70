"""usage: render_test.py

The report's renderer on a fixed set of parsed results: two toolchains; gcc
with a basic-plan deliverable run once, a faster one, and an extended one run
three times with one measurement spreading (its mean differs from its
median), and a refused one; clang with a failed deliverable and, last, one
with figures. The files are read back as a user reads them."""

import csv
import json
import os
import statistics
import struct
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from outcomes import figures_outcome
from reporting import calibrate, compare, loops, parse, render, run

HERE = os.path.dirname(os.path.abspath(__file__))

RATIO = 1.25
SPREADING = "abs    Unroll(0)         :"
# The spreading measurement's three runs: mean 0.6833, median 0.60.
SPREADING_RUNS = [0.50, 0.60, 0.95]
REFUSAL = parse.REFUSED + ": Fatal Error: This program was not built to run in your system."


def figures(toolchain, deliverable, run, base):
    return figures_outcome(
        toolchain,
        deliverable,
        run,
        lambda index, m: (
            SPREADING_RUNS[run - 1] if m.label == SPREADING else round(base + index / 100, 2)
        ),
    )


OUTCOMES = [
    figures("gcc", "tavik", 1, 0.75),
    figures("gcc", "tavik-dyn", 1, 0.25),
    *[figures("gcc", "tavik-ext", run, 0.50) for run in (1, 2, 3)],
    *[parse.Outcome("gcc", "tavik-ext-avx", run, parse.Kind.REFUSED, REFUSAL) for run in (1, 2, 3)],
    parse.Outcome("clang", "tavik-dyn", 1, parse.Kind.FAILED, "clang tavik-dyn crashed (SIGSEGV)"),
    figures("clang", "tavik", 1, 0.60),
]
# What the runs held while they measured: the binding everywhere, the
# priority in gcc's tavik-ext only.
for outcome in OUTCOMES:
    if outcome.kind == parse.Kind.FIGURES:
        outcome.conditions = run.Conditions(
            True, [0], -20 if outcome.deliverable == "tavik-ext" else 0
        )
TOOLCHAINS = ["gcc", "clang"]
MACHINE = calibrate.Machine(
    model="Test CPU",
    vendor="AuthenticAMD",
    family="25",
    model_number="1",
    stepping="1",
    flags_present=["sse2", "avx", "hypervisor"],
    flags_missing=["constant_tsc"],
    governor=None,
    cpu0_busy_percent=1.0,
)
CALIBRATION = calibrate.Calibration(
    ratio=RATIO,
    minimum=1.24,
    maximum=1.26,
    spread_percent=1.6,
    tsc_mhz=2500.0,
    rounds=[1.24, 1.25, 1.26],
    hypervisor="KVMKVMKVM",
)
CONTEXT = {
    "date": "2026-01-02T03:04:05+00:00",
    "host": "bench-1",
    "commit": "0123456789abcdef",
    "modified": True,
    "kernel": "Linux 6.1.0",
    "toolchains": {"gcc": {"compiler": "g++-12 (Debian) 12.2.0", "linker": "GNU ld 2.40"}},
    "wine": None,
}


def table_rows(table):
    return [
        [cell.strip() for cell in line.strip("|").split("|")]
        for line in table.splitlines()
        if line.startswith("|") and not line.startswith("|-")
    ]


def all_results():
    return [r for o in OUTCOMES for r in o.results]


def png_size(path):
    with open(path, "rb") as image:
        head = image.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def section(text, heading, level="###"):
    """The text under a heading, up to the next heading of its level or above."""
    start = text.index(heading + "\n")
    rest = text[start + len(heading) + 1 :]
    ends = [rest.find("\n" + "#" * n + " ") for n in range(1, len(level) + 1)]
    ends = [end for end in ends if end >= 0]
    return rest[: min(ends)] if ends else rest


def table_after(text, title):
    """The rows of the first table after a line."""
    lines = text[text.index(title) :].splitlines()[1:]
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("|")), len(lines))
    return table_rows("\n".join(lines[start:end]))


def kernels_of(deliverable, folded=()):
    """Analysed loops for a plan; the kernels in folded share the first one's function."""
    loop = loops.Loop(0x1000, 0x1010, [], elements=4, lanes=4, step_how="test")
    found = []
    for index, m in enumerate(parse.PLAN_OF[deliverable]):
        address = 0x1000 + 0x100 * index
        if m.kernel in folded:
            address = 0x1000 + 0x100 * [k.kernel for k in parse.PLAN_OF[deliverable]].index(
                folded[0]
            )
        found.append(
            loops.KernelLoop(
                m.kernel,
                address,
                [k for k in folded if k != m.kernel] if m.kernel in folded else [],
                [loop],
                loop,
                2.0,
            )
        )
    return found


KERNELS = {
    ("gcc", "tavik"): kernels_of("tavik"),
    ("gcc", "tavik-ext"): kernels_of("tavik-ext", folded=("sum_abs", "sum_absx")),
}


def read_csv(path):
    with open(path, newline="") as source:
        return [
            parse.Result(
                row["toolchain"],
                row["deliverable"],
                int(row["run"]),
                row["label"],
                row["function"],
                row["group"],
                float(row["clocks"]),
                float(row["ns"]),
                row["kernel"],
            )
            for row in csv.DictReader(source)
        ]


def read_json_results(path):
    with open(path) as source:
        return [
            parse.Result(
                **{k: v for k, v in row.items() if k not in ("core_cycles", "clocks_full")}
            )
            for row in json.load(source)["results"]
        ]


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        found = calibrate.warnings(MACHINE, CALIBRATION)
        report = render.Report(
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
            ("outside a basic plan", "absx Unroll(0) novector", 0, render.NOT_IN_PLAN),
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
        self.assertEqual(rows[0], render.SUMMARY_HEADER)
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
        text = render.summary_table(render.columns(single, ["gcc"]), ["gcc"])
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
        broken["results"][0]["kernel"] = "abs64"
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

        def half_written(columns, ratio, png_path, svg_path, spreads, limits_by):
            with open(png_path, "wb") as target:
                target.write(b"\x89PNG")
            raise OSError("No space left on device")

        drawing = render.draw_chart
        cases = [
            ("not drawn", broken, "the chart's figure is too large"),
            ("the SVG after the PNG fails", half_written, "No space left on device"),
        ]
        for name, draw, reason in cases:
            with self.subTest(name):
                render.draw_chart = draw
                try:
                    with tempfile.TemporaryDirectory() as folder:
                        report = render.Report(
                            TOOLCHAINS, OUTCOMES, MACHINE, CALIBRATION, "znver3", [], KERNELS, 3
                        )
                        _, names = render.write_report(folder, report)
                        with open(os.path.join(folder, "report.md")) as source:
                            text = source.read()
                        self.assertEqual(sorted(os.listdir(folder)), sorted(names))
                finally:
                    render.draw_chart = drawing
                self.assertNotIn("report.png", names)
                self.assertNotIn("report.png", text)
                self.assertIn(f"- no chart: {reason}", text)


if __name__ == "__main__":
    unittest.main()

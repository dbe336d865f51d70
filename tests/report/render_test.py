"""usage: render_test.py

The report's renderer on a fixed set of parsed results: two toolchains, a
basic-plan and an extended deliverable with figures (the extended one run
twice, one of its measurements spreading), a refused and a failed
deliverable."""

import os
import struct
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from reporting import calibrate, loops, parse, render  # noqa: E402

RATIO = 1.25
SPREADING = "abs    Unroll(0)         :"


def figures(toolchain, deliverable, run, base):
    plan = parse.PLAN_OF[deliverable]
    outcome = parse.Outcome(toolchain, deliverable, run, parse.Kind.FIGURES)
    for index, m in enumerate(plan):
        clocks = base + index / 100 + (0.10 if run == 2 and m.label == SPREADING else 0.0)
        outcome.results.append(
            parse.Result(
                toolchain,
                deliverable,
                run,
                m.label,
                m.function,
                m.group,
                round(clocks, 2),
                round(clocks / 2.5, 6),
            )
        )
    return outcome


OUTCOMES = [
    figures("gcc", "tavik", 1, 0.75),
    figures("gcc", "tavik-ext", 1, 0.50),
    figures("gcc", "tavik-ext", 2, 0.50),
    parse.Outcome(
        "gcc", "tavik-ext-avx", 1, parse.Kind.REFUSED, parse.REFUSED + ": Fatal Error: ..."
    ),
    parse.Outcome(
        "gcc", "tavik-ext-avx", 2, parse.Kind.REFUSED, parse.REFUSED + ": Fatal Error: ..."
    ),
    figures("clang", "tavik", 1, 0.60),
    parse.Outcome("clang", "tavik-dyn", 1, parse.Kind.FAILED, "clang tavik-dyn crashed (SIGSEGV)"),
]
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
    tsc_mhz=2400.0,
    rounds=[1.24, 1.25, 1.26],
    hypervisor="KVMKVMKVM",
)


def table_rows(table):
    return [
        [cell.strip() for cell in line.strip("|").split("|")]
        for line in table.splitlines()
        if not line.startswith("|-")
    ]


def all_results():
    return [r for o in OUTCOMES for r in o.results]


def png_size(path):
    with open(path, "rb") as image:
        head = image.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG file"
    return struct.unpack(">II", head[16:24])


class Tables(unittest.TestCase):
    def setUp(self):
        self.columns = render.columns(OUTCOMES, TOOLCHAINS)
        self.rows = table_rows(render.clocks_table(self.columns))

    def test_a_row_per_measurement_and_a_column_per_deliverable(self):
        self.assertEqual(
            self.rows[0],
            [
                "measurement",
                "gcc tavik",
                "gcc tavik-ext",
                "gcc tavik-ext-avx",
                "clang tavik",
                "clang tavik-dyn",
            ],
        )
        self.assertEqual([row[0] for row in self.rows[1:]], [m.label for m in parse.EXTENDED_PLAN])

    def test_cells(self):
        by_label = {row[0]: row[1:] for row in self.rows[1:]}
        cases = [
            ("one run", "_abs64 Unroll: default   :", 0, "0.75"),
            ("outside a basic plan", "absx   Unroll(0) novector:", 0, render.NOT_IN_PLAN),
            ("minimum / median of two runs", "_abs64 Unroll(0)         :", 1, "0.54 / 0.54"),
            ("a spread over 3%", SPREADING, 1, "0.56 / 0.61 (spread 17.9%)"),
            ("refused", "absx   Unroll(0) novector:", 2, parse.REFUSED),
            ("refused in the basic rows too", "_abs64 Unroll: default   :", 2, parse.REFUSED),
            ("failed", "abs    Unroll: default   :", 4, "failed (see below)"),
        ]
        for name, label, column, expected in cases:
            with self.subTest(name):
                self.assertEqual(by_label[label][column], expected)

    def test_core_cycles_scale_the_clocks_by_the_calibration(self):
        rows = table_rows(render.figure_table(self.columns, lambda c: c.clocks, 2, RATIO))
        self.assertEqual(rows[1][1], f"{0.75 * RATIO:.2f}")

    def test_report_names_the_machine_the_warnings_and_the_failure(self):
        found = calibrate.warnings(MACHINE, CALIBRATION)
        report = render.Report(TOOLCHAINS, OUTCOMES, MACHINE, CALIBRATION, "znver3", found, {}, 2)
        text = render.report_markdown(self.columns, report)
        for expected in [
            "Test CPU (vendor AuthenticAMD",
            "hypervisor: KVMKVMKVM",
            "2400.00 MHz",
            "1.2500 (median of 3 rounds",
            "spread 1.60%",
            "-mcpu=znver3",
            "no invariant time-stamp counter (constant_tsc missing)",
            "minimum / median of 2 runs",
            "- clang tavik-dyn: clang tavik-dyn crashed (SIGSEGV)",
        ]:
            self.assertIn(expected, text)


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        loop = loops.Loop(0x1000, 0x1010, [], elements=4, lanes=4, step_how="test")
        kernels = {
            ("gcc", "tavik"): [
                loops.KernelLoop(m.kernel, 0x1000 + i, [], [loop], loop, 2.0)
                for i, m in enumerate(parse.BASIC_PLAN)
            ]
        }
        report = render.Report(TOOLCHAINS, OUTCOMES, MACHINE, CALIBRATION, "znver3", [], kernels, 2)
        cls.table, cls.names = render.write_report(cls.folder.name, report)
        cls.report = os.path.join(cls.folder.name, "report.md")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_csv_and_json_give_back_every_result(self):
        self.assertEqual(render.read_csv(self.path("results.csv")), all_results())
        self.assertEqual(render.read_json_results(self.path("results.json")), all_results())

    def test_loops_table_puts_the_prediction_beside_the_measurement(self):
        with open(self.report) as report:
            text = report.read()
        row = next(
            line
            for line in text.split("## The loops")[1].splitlines()
            if line.startswith("| _abs64 Unroll: default")
        )
        self.assertEqual(table_rows(row)[0][1], f"0.50 / {0.75 * RATIO:.2f}")

    def test_chart_is_an_image_of_sensible_size(self):
        width, height = png_size(self.path("report.png"))
        self.assertTrue(800 <= width <= 4000 and 400 <= height <= 4000, (width, height))
        root = ElementTree.parse(self.path("report.svg")).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")


if __name__ == "__main__":
    unittest.main()

"""usage: gbench_test.py [--compare COMPARE_PY]

results.gbench.json, written from fixed runs, in Google Benchmark's shape;
with --compare, only that its compare tool (COMPARE_PY, Debian's
libbenchmark-tools) reads two reports' files, with a row per run and a
U-test for every measurement. The runs, with a placement sweep, serve
results_csv_test.py too."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate
from reporting.machine import calibrate
from reporting.writing import gbench, render
from reporting.reading import parse
from reporting.runs import run


REPEAT = 3
# A ratio whose products with the clocks end in a binary fraction's tail:
# 0.82 × 1.4521 is 1.1907219999999998 in floating point.
RATIO = 1.4521
CONTEXT = {
    "date": "2026-01-02T03:04:05+00:00",
    "host": "bench-1",
    "commit": "0123456789abcdef",
    "modified": False,
    "kernel": "Linux 6.1.0",
    "toolchains": {},
    "wine": None,
}
MACHINE = calibrate.Machine(model="Test CPU", governor="schedutil")
CALIBRATION = calibrate.Calibration(
    ratio=RATIO, minimum=RATIO, maximum=RATIO, spread_percent=0.0, tsc_mhz=2596.11, rounds=[RATIO]
)


def outcomes(slower=1.0):
    """Three runs each of a basic- and an extended-plan deliverable, and a
    refused one; figures that no two runs share."""
    found = []
    for deliverable in ("tavik-dyn", "tavik-ext"):
        for number in range(1, REPEAT + 1):
            outcome = figures_outcome(
                "gcc",
                deliverable,
                number,
                lambda index, m: round((0.82 + index / 100 + number / 1000) * slower, 2),
            )
            outcome.conditions = run.Conditions(True, [0], -20, 0, 0)
            found.append(outcome)
    found.append(parse.Outcome("gcc", "tavik-ext-avx", 1, parse.Kind.REFUSED, parse.REFUSED))
    return found


def write(folder, slower=1.0):
    report = aggregate.Report(
        toolchains=["gcc"],
        outcomes=outcomes(slower),
        plans=PLANS,
        machine=MACHINE,
        calibration=CALIBRATION,
        repeat=REPEAT,
        context=dict(CONTEXT),
        placement_runs=[
            (offset, figures_outcome("gcc", "tavik-dyn", 1, lambda index, m: 0.9 + offset / 100))
            for offset in (0, 16)
        ],
    )
    render.write_report(folder, report, chart=False)
    return report


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.base = os.path.join(cls.folder.name, "base")
        cls.new = os.path.join(cls.folder.name, "new")
        os.mkdir(cls.base)
        os.mkdir(cls.new)
        cls.report = write(cls.base)
        write(cls.new, slower=1.1)
        with open(os.path.join(cls.base, gbench.FILE)) as source:
            cls.gbench = json.load(source)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def names(self):
        return {
            gbench.benchmark_name("gcc", r.deliverable, r.label)
            for o in self.report.outcomes
            for r in o.results
        }

    def test_gbench_holds_a_run_of_each_measurement_in_microseconds_per_call(self):
        self.assertEqual(
            self.gbench["context"],
            {
                "date": CONTEXT["date"],
                "host_name": "bench-1",
                "executable": "scripts/run",
                "num_cpus": os.cpu_count(),
                "mhz_per_cpu": 2596,
                "cpu_scaling_enabled": True,
                "library_build_type": "release",
                "commit": CONTEXT["commit"],
            },
        )
        entries = self.gbench["benchmarks"]
        self.assertEqual(len(entries), REPEAT * (4 + 12))
        self.assertEqual({e["name"] for e in entries}, self.names())
        first = entries[0]
        self.assertEqual(first["name"], "gcc/tavik-dyn/_abs64 Unroll: default")
        result = self.report.outcomes[0].results[0]
        for key, value in [
            ("run_type", "iteration"),
            ("repetitions", REPEAT),
            ("repetition_index", 0),
            ("real_time", result.ns * parse.ELEMENTS / 1000),
            ("cpu_time", result.ns * parse.ELEMENTS / 1000),
            ("time_unit", "us"),
            ("clocks_per_element", result.clocks),
        ]:
            with self.subTest(key=key):
                self.assertEqual(first[key], value)
        self.assertEqual(
            sorted(e["repetition_index"] for e in entries if e["name"] == first["name"]),
            list(range(REPEAT)),
        )

    def test_the_compare_tool_reads_every_measurement(self):
        done = subprocess.run(
            [
                "/usr/bin/python3",
                COMPARE,
                "--no-color",
                "benchmarks",
                os.path.join(self.base, gbench.FILE),
                os.path.join(self.new, gbench.FILE),
            ],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=120,
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        for name in sorted(self.names()):
            with self.subTest(name=name):
                # Each run's line: the change in time and CPU time, 10% slower.
                runs = re.findall(
                    rf"^{re.escape(name)}\s+\+0\.\d+\s+\+0\.\d+\s", done.stdout, re.MULTILINE
                )
                self.assertEqual(len(runs), REPEAT, done.stdout)
                self.assertRegex(done.stdout, rf"(?m)^{re.escape(name)}_pvalue\s+0\.\d+")


if __name__ == "__main__":
    COMPARE = sys.argv[2] if sys.argv[1:2] == ["--compare"] and len(sys.argv) == 3 else None
    if len(sys.argv) > 1 and not COMPARE:
        sys.exit(__doc__.split("\n\n")[0])
    compare_test = "Files.test_the_compare_tool_reads_every_measurement"
    tests = (
        [compare_test]
        if COMPARE
        else [
            "Files." + name
            for name in unittest.getTestCaseNames(Files, "test")
            if name != compare_test[6:]
        ]
    )
    unittest.main(argv=sys.argv[:1] + tests)

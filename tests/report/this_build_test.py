"""usage: this_build_test.py BUILD_DIR TOOLCHAIN

scripts/report as a user runs it, on this build alone: progress for each
deliverable with its result lines as they arrive, the comparison table at
the end, and every file of the report."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from reporting.reading import parse
from reporting.runs import run

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
WAIT = re.compile(r"    (CPU 0 is taken by .+: waiting for it|waited \d+\.\d s for CPU 0)")
FILES = ["report.md", "loops.md", "results.csv", "results.json", "report.png", "report.svg"]


class Command(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        builds = os.path.join(cls.folder.name, "builds")
        os.mkdir(builds)
        os.symlink(os.path.abspath(BUILD_DIR), os.path.join(builds, TOOLCHAIN))
        cls.out = os.path.join(cls.folder.name, "report")
        cls.done = subprocess.run(
            [
                "/usr/bin/python3",
                os.path.join(ROOT, "scripts", "report"),
                "--toolchains",
                TOOLCHAIN,
                "--builds",
                builds,
                "--out",
                cls.out,
            ],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
        )
        cls.lines = cls.done.stdout.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_ends_well_and_says_where_the_report_lies(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(
            self.lines[-2:],
            [
                f"The report lies in {self.out}/report.md",
                "  with loops.md, results.csv, results.json, report.png, report.svg,"
                " results.gbench.json",
            ],
        )

    def test_progress_for_each_deliverable_with_its_result_lines(self):
        steps = [(i, line) for i, line in enumerate(self.lines) if re.match(r"\[\d/6\] ", line)]
        self.assertEqual(
            [line.split("  ~")[0] for _, line in steps],
            [f"[{n}/6] {TOOLCHAIN} {d}" for n, d in enumerate(parse.deliverables(), start=1)],
        )
        # From the second run on, an estimate of the time left.
        for _, line in steps[1:]:
            self.assertRegex(line, r"  ~\d+ (s|min) left$")
        first = steps[0][0]
        # tavik's result lines follow its progress line, as it prints them,
        # after what the run says of its wait for CPU 0 where another held it.
        following = [line for line in self.lines[first + 1 :] if not WAIT.fullmatch(line)]
        self.assertEqual(
            [line.strip()[:26] for line in following[:4]], [m.label for m in PLANS.by_name["basic"]]
        )

    def test_prints_the_summary_that_fits_100_columns(self):
        start = next(i for i, line in enumerate(self.lines) if line.startswith("Summary: "))
        self.assertEqual(self.lines[start + 1], f"{TOOLCHAIN}:")
        header = [cell.strip() for cell in self.lines[start + 2].strip("|").split("|")]
        self.assertEqual(
            header,
            ["directive group", "deliverable", "against", "ratio (range)", "faster in", "change"],
        )
        rows = [line for line in self.lines[start + 4 :] if line.startswith("|")]
        # The two targets in three groups each, the basic trio's two pairs.
        self.assertEqual(len(rows), 3 * 2 + 2)
        # All but the line with the report's path, whose length is the user's.
        summary = self.lines[start:-2] + self.lines[-1:]
        self.assertTrue(all(len(line) <= 100 for line in summary), max(summary, key=len))
        # The wide tables are in the report, not on the console.
        self.assertFalse(any(line.startswith("| measurement") for line in self.lines))

    def test_writes_every_file(self):
        for name in FILES:
            with self.subTest(name):
                self.assertGreater(os.path.getsize(os.path.join(self.out, name)), 0)
        with open(os.path.join(self.out, "results.json")) as results:
            document = json.load(results)
        self.assertEqual(
            [(r["deliverable"], r["outcome"] in ("figures", "refused")) for r in document["runs"]],
            [(d, True) for d in parse.deliverables()],
        )
        self.assertEqual(
            len(document["loops"]), sum(len(PLANS.of[d]) for d in parse.deliverables())
        )
        placed = [loop["placement"] for loop in document["loops"] if loop["loop_start"] is not None]
        self.assertTrue(placed)
        for placement in placed:
            self.assertEqual(
                set(placement),
                {"line_offset", "size", "crosses_16", "crosses_32", "crosses_64", "padding"},
            )


class Unprivileged(unittest.TestCase):
    """A user who may not raise the priority is told so, and what to do."""

    def test_the_priority_that_was_not_obtained_is_warned_of(self):
        if run.runner(TOOLCHAIN):
            self.skipTest("under Wine the Windows priorities do not show as nice values")
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o777)
            builds = os.path.join(folder, "builds")
            os.mkdir(builds)
            os.symlink(os.path.abspath(BUILD_DIR), os.path.join(builds, TOOLCHAIN))
            command = [
                "/usr/bin/python3",
                os.path.join(ROOT, "scripts", "report"),
                "--toolchains",
                TOOLCHAIN,
                "--deliverables",
                "tavik-dyn",
                "--builds",
                builds,
                "--out",
                os.path.join(folder, "out"),
            ]
            if os.geteuid() == 0:
                command = AS_NOBODY + command
                for needed in (
                    os.path.join(ROOT, "scripts", "report"),
                    os.path.join(BUILD_DIR, "bin", "tavik-dyn"),
                ):
                    if subprocess.run(AS_NOBODY + ["test", "-r", needed]).returncode != 0:
                        self.skipTest(f"the user nobody cannot read {needed}")
            done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stderr)
            warning = (
                "warning: 1 run could not raise the priority (nice 0 during the trials, -20 asked"
                " for)"
            )
            self.assertIn(warning, done.stdout)
            with open(os.path.join(folder, "out", "report.md")) as report:
                self.assertIn(warning.removeprefix("warning: "), report.read())
            with open(os.path.join(folder, "out", "results.json")) as results:
                runs = json.load(results)["runs"]
            self.assertEqual([(r["bound_to_cpu0"], r["nice"]) for r in runs], [(True, 0)])


if __name__ == "__main__":
    BUILD_DIR, TOOLCHAIN = sys.argv[1:3]
    PLANS = parse.build_products(BUILD_DIR).plans
    unittest.main(argv=sys.argv[:1])

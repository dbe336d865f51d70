"""usage: binding_test.py BUILD_DIR TOOLCHAIN

scripts/report --cpu N on this build, N the highest CPU that is online:
each chosen deliverable's measurement twin runs in its place and binds to
CPU N, as read from its threads while it measures; results.json,
results.csv and results.gbench.json say so, and the report's header says
that the twins measured on CPU N. Then (on a Linux build) the same with two
twins swapped for programs that print the same lines but stay unbound or
bind to another CPU: their cells are marked, and the header says how each
ran."""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from fake_builds import PLANS, REPORT, plan_output, printing, read, write_program
from reporting.machine import binding
from reporting.writing import gbench
from reporting.reading import parse
from reporting.runs import run, twins
from twins_test import clocks_rows


# A basic-plan deliverable's twin and a gated one's.
CHOSEN = ["tavik-dyn", "tavik-ext-avx"]


def online_cpus():
    with open("/sys/devices/system/cpu/online") as source:
        return sorted(run_set(source.read()))


def run_set(text):
    found = set()
    for part in text.strip().split(","):
        low, _, high = part.partition("-")
        found.update(range(int(low), int(high or low) + 1))
    return found


def report(builds, out, cpu, deliverables):
    # The report takes the CPU 0 lock for each run itself.
    return subprocess.run(
        [
            "/usr/bin/python3",
            REPORT,
            "--toolchains",
            TOOLCHAIN,
            "--builds",
            builds,
            "--out",
            out,
            "--deliverables",
            ",".join(deliverables),
            "--cpu",
            str(cpu),
        ],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=600,
    )


def lingering(text, bind=None):
    """A program that prints text and stays a second, so that its threads
    are read; bind: the CPU list it binds itself to first."""
    body = f"cat <<'EOF'\n{text}EOF\nsleep 1\n"
    if bind is not None:
        body = f'[ -n "$BOUND" ] || BOUND=1 exec taskset -c {bind} "$0" "$@"\n' + body
    return "#!/bin/sh\n" + body


class OnCpuN(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cpu = online_cpus()[-1]
        if cls.cpu == 0:
            raise unittest.SkipTest("CPU 0 is the only one online")
        cls.folder = tempfile.TemporaryDirectory()
        builds = os.path.join(cls.folder.name, "builds")
        os.mkdir(builds)
        os.symlink(os.path.abspath(BUILD_DIR), os.path.join(builds, TOOLCHAIN))
        cls.out = os.path.join(cls.folder.name, "report")
        cls.done = report(builds, cls.out, cls.cpu, CHOSEN)
        with open(os.path.join(cls.out, "results.json")) as source:
            cls.results = json.load(source)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_every_twin_measured_bound_to_cpu_n(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        runs = self.results["runs"]
        self.assertEqual([r["deliverable"] for r in runs], CHOSEN)
        for found in runs:
            with self.subTest(deliverable=found["deliverable"]):
                self.assertEqual(found["outcome"], "figures", found["message"])
                self.assertEqual(
                    (found["cpu_asked"], found["cpus"], found["ran_on"], found["bound_to_cpu0"]),
                    (self.cpu, [self.cpu], self.cpu, False),
                )
        self.assertEqual(self.results["context"]["cpu"], self.cpu)
        self.assertEqual(self.results["context"]["machine_check"]["cpu"], self.cpu)

    def test_the_report_says_where_and_marks_nothing(self):
        markdown = read(os.path.join(self.out, "report.md"))
        self.assertIn(
            f"- measured on CPU {self.cpu} (--cpu {self.cpu}): each deliverable's", markdown
        )
        self.assertIn(
            f"{len(CHOSEN)} of {len(CHOSEN)} runs bound to CPU {self.cpu} alone, running on CPU"
            f" {self.cpu}",
            markdown,
        )
        self.assertNotIn(binding.MARK, markdown)
        self.assertIn("the core-cycle calibration and the core's probes ran there too", markdown)

    def test_the_calibration_and_the_probes_ran_there(self):
        if self.results["context"]["calibration"]["problem"]:
            self.skipTest("a build without the Linux calibration and probes")
        markdown = read(os.path.join(self.out, "report.md"))
        self.assertIn(f"- core cycles per counter tick on CPU {self.cpu}:", markdown)
        self.assertEqual(self.results["context"]["calibration"]["cpu"], self.cpu)
        loops = read(os.path.join(self.out, "loops.md"))
        self.assertIn(f"probed on CPU {self.cpu} before the deliverables ran", loops)

    def test_csv_and_gbench_name_the_cpu(self):
        with open(os.path.join(self.out, "results.csv"), newline="") as source:
            self.assertEqual({row["cpu"] for row in csv.DictReader(source)}, {str(self.cpu)})
        with open(os.path.join(self.out, gbench.FILE)) as source:
            entries = json.load(source)["benchmarks"]
        self.assertEqual(
            len(entries),
            sum(len(PLANS.of[d]) for d in CHOSEN) * parse.CALLS_LIMIT,
            "one entry per call of each measurement",
        )
        # The gated deliverable, which ran once to be checked, is refused here.
        self.assertLessEqual(
            {e["label"] for e in entries},
            {f"CPU {self.cpu}", f"{twins.GATE}; CPU {self.cpu}"},
        )


class Elsewhere(unittest.TestCase):
    """Twins that do not bind as asked: one unbound, one bound to CPU 0."""

    @classmethod
    def setUpClass(cls):
        cls.cpu = online_cpus()[-1]
        if cls.cpu == 0 or run.runner(TOOLCHAIN) or not shutil.which("taskset"):
            raise unittest.SkipTest("needs a Linux build, taskset and a CPU besides CPU 0")
        cls.folder = tempfile.TemporaryDirectory()
        build = os.path.join(cls.folder.name, "builds", TOOLCHAIN)
        os.makedirs(os.path.join(build, "measure"))
        os.makedirs(os.path.join(build, "bin"))
        # The deliverables run once each, to check their output.
        for deliverable in ("tavik-dyn", "tavik-ext"):
            write_program(
                os.path.join(build, "bin", deliverable), printing(plan_output(deliverable))
            )
        shutil.copy(os.path.join(BUILD_DIR, parse.PRODUCT_TABLE), build)
        write_program(
            os.path.join(build, "measure", "twin-dyn"), lingering(plan_output("tavik-dyn"))
        )
        write_program(
            os.path.join(build, "measure", "twin-ext"), lingering(plan_output("tavik-ext"), 0)
        )
        cls.out = os.path.join(cls.folder.name, "report")
        cls.done = report(os.path.dirname(build), cls.out, cls.cpu, ["tavik-dyn", "tavik-ext"])
        cls.markdown = read(os.path.join(cls.out, "report.md"))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_their_cells_are_marked_and_the_header_says_how_they_ran(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        header, rows = clocks_rows(self.markdown, TOOLCHAIN)
        for deliverable in ("tavik-dyn", "tavik-ext"):
            column = header.index(deliverable)
            cells = [row[column] for row in rows if row[column] != "–"]
            with self.subTest(deliverable=deliverable):
                self.assertEqual(len(cells), len(PLANS.of[deliverable]))
                self.assertTrue(all(cell.endswith(" " + binding.MARK) for cell in cells), cells)
        line = next(
            line for line in self.markdown.splitlines() if line.startswith(f"- {binding.MARK}")
        )
        self.assertIn(f"ran elsewhere than asked (CPU {self.cpu})", line)
        self.assertRegex(line, rf"{TOOLCHAIN} tavik-dyn: unbound \(CPUs [-,0-9]+\)")
        self.assertIn(f"{TOOLCHAIN} tavik-ext: bound to CPU 0", line)
        self.assertIn(f"could not bind to CPU {self.cpu}", self.markdown)


if __name__ == "__main__":
    BUILD_DIR, TOOLCHAIN = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])

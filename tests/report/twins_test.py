"""usage: twins_test.py [BUILD_DIR TOOLCHAIN]

scripts/report on a fake build whose gated deliverables are refused by
their gates: the SSE4.2 deliverable's twin runs and its figures fill the
column, marked in every cell, in the CSV and JSON and with a line in the
header saying why; the AVX deliverable's twin cannot run either, and the
column says so. Then the placement sweep on the same build: its progress,
its section with the range of each cell, and the rule that calls a
difference inside the ranges placement noise. With BUILD_DIR, the report
on that real build: where the processor has the instructions and the gate
refuses it, both gated columns hold the twins' figures, marked."""

import concurrent.futures
import csv
import json
import os
import subprocess
import sys
import tempfile
import unittest

from fake_builds import (
    CALIBRATION,
    PLANS,
    REFUSAL,
    REPORT,
    ROOT,
    plan_output,
    printing,
    private_cpu0_lock,
    read,
    run_report,
    script,
    write_program,
)
import product_tables
from reporting.machine import lock, binding
from reporting.reading import parse
from reporting.runs import placement, twins

TWIN_ERROR = "measurement twin: the processor lacks AVX, which the measured code needs"
TWIN_STATUS = 3
# Per toolchain: tavik-ext's clocks at today's placement and moved by 16
# bytes (as measured once: gcc's 1.13 against clang's 1.52, which moved runs
# at 0.90), the SSE4.2 twin's clocks and those of its placement twins.
CLOCKS = {
    "gcc": {"today": "1.13", "moved": "1.57", "twin": "2.00", "twin moved": "2.50"},
    "clang": {"today": "1.52", "moved": "0.90", "twin": "1.00", "twin moved": "1.00"},
}


def fake_build(root, toolchain):
    """A build with its product table, its measurement twins and the
    placement twins of tavik-ext and tavik-ext-sse42."""
    clocks = {key: [value] * len(PLANS.every) for key, value in CLOCKS[toolchain].items()}
    bin_dir, measure = os.path.join(root, toolchain, "bin"), os.path.join(
        root, toolchain, "measure"
    )
    os.makedirs(bin_dir)
    os.makedirs(measure)
    programs = {f"bin/{d}": printing(plan_output(d)) for d in parse.deliverables()}
    programs["bin/tavik-ext"] = printing(plan_output("tavik-ext", clocks["today"]))
    programs["bin/tavik-ext-sse42"] = programs["bin/tavik-ext-avx"] = printing(REFUSAL, 1)
    programs["bin/calibrate"] = f"#!/bin/sh\ncat <<'EOF'\n{CALIBRATION}EOF\n"
    programs["measure/twin-ext-sse42"] = printing(plan_output("tavik-ext", clocks["twin"]))
    programs["measure/twin-ext-avx"] = script(f"echo '{TWIN_ERROR}' >&2\nexit {TWIN_STATUS}")
    for offset in product_tables.OFFSETS:
        moved = clocks["moved" if offset == 16 else "today"]
        programs[f"measure/placement-{offset}-tavik-ext"] = printing(
            plan_output("tavik-ext", moved)
        )
        programs[f"measure/placement-{offset}-tavik-ext-sse42"] = printing(
            plan_output("tavik-ext", clocks["twin moved"])
        )
    for name, text in programs.items():
        write_program(os.path.join(root, toolchain, name), text)
    product_tables.write_build_table(
        os.path.join(root, toolchain), parse.source_catalogue().products
    )


def clocks_rows(markdown, toolchain="gcc"):
    """A toolchain's clocks table in report.md: header cells, then a row of
    cells per measurement."""
    section = markdown.split(f"\n### {toolchain}\n", 1)[1].split("\n### ", 1)[0]
    table = section.split("Time-stamp-counter clocks per element:", 1)[1].split(":\n", 1)[0]
    lines = [line for line in table.splitlines() if line.startswith("|")]
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    return rows[0], rows[2:]


class FakeBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        builds = cls.builds = os.path.join(cls.folder.name, "builds")
        for toolchain in CLOCKS:
            fake_build(builds, toolchain)
        cls.out = os.path.join(cls.folder.name, "report")
        cls.done, _ = run_report(builds, cls.out)
        cls.markdown = read(os.path.join(cls.out, "report.md"))
        cls.swept_out = os.path.join(cls.folder.name, "swept")
        cls.swept, _ = run_report(
            builds,
            cls.swept_out,
            "--placements",
            "2",
            "--repeat",
            "2",
            "--deliverables",
            "tavik-ext,tavik-ext-sse42,tavik-ext-avx",
            "--toolchains",
            "gcc,clang",
        )

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_refused_column_holds_the_twin_s_figures_marked(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        header, rows = clocks_rows(self.markdown)
        sse42 = header.index("tavik-ext-sse42")
        # The fake twin binds to no CPU, so its cells carry that mark too.
        self.assertEqual(
            [row[sse42] for row in rows], [f"2.00 {twins.MARK} {binding.MARK}"] * len(rows)
        )
        marked = [cell for row in rows for cell in row if twins.MARK in cell]
        self.assertEqual(len(marked), len(rows))
        self.assertIn(
            f"- {twins.MARK} gcc tavik-ext-sse42: the processor gate refuses this processor",
            self.markdown,
        )
        self.assertIn(
            "checking the deliverable itself: tavik-ext-sse42\n    refused by the processor gate",
            self.done.stdout,
        )
        chart = read(os.path.join(self.out, "report.svg"))
        self.assertIn("hatched: measured by the twin", chart)
        self.assertIn("<pattern", chart)

    def test_where_neither_runs_the_column_says_so(self):
        header, _ = clocks_rows(self.markdown)
        self.assertNotIn("tavik-ext-avx", header)
        # Once in a single run, and once in two, where the gate is asked only in the first.
        for markdown in (self.markdown, read(os.path.join(self.swept_out, "report.md"))):
            self.assertIn(
                f"- tavik-ext-avx: {parse.REFUSED}: Fatal Error: This program was not built to run"
                f" in your system. Please verify AVX.; {twins.NEITHER}: {TWIN_ERROR}\n",
                markdown,
            )

    def test_csv_and_json_name_the_twin(self):
        with open(os.path.join(self.out, "results.csv"), newline="") as source:
            rows = list(csv.DictReader(source))
        gates = {(r["deliverable"], r["gate"]) for r in rows}
        self.assertIn(("tavik-ext-sse42", twins.GATE), gates)
        self.assertEqual({g for d, g in gates if d != "tavik-ext-sse42"}, {""})
        self.assertNotIn("tavik-ext-avx", {d for d, _ in gates})
        with open(os.path.join(self.out, "results.json")) as source:
            document = json.load(source)
        self.assertEqual(
            {r["gate"] for r in document["results"] if r["deliverable"] == "tavik-ext-sse42"},
            {twins.GATE},
        )
        runs = {r["deliverable"]: r for r in document["runs"]}
        self.assertEqual(runs["tavik-ext-sse42"]["gate"], twins.GATE)
        self.assertEqual(runs["tavik-ext-avx"]["outcome"], "refused")
        self.assertIn(TWIN_ERROR, runs["tavik-ext-avx"]["message"])

    def test_the_sweep_runs_every_placement_twin_and_gives_the_ranges(self):
        self.assertEqual(self.swept.returncode, 0, self.swept.stderr)
        progress = [line for line in self.swept.stdout.splitlines() if "[placement" in line]
        # Two toolchains, two deliverables with figures, two offsets, two runs.
        self.assertEqual(len(progress), 16, progress)
        self.assertIn("clang tavik-ext-sse42 moved by 16 bytes (run 2 of 2)", progress[-1])
        markdown = read(os.path.join(self.swept_out, "report.md"))
        sweep = markdown.split("## Placement sweep", 1)[1]
        row = next(
            line for line in sweep.splitlines() if line.startswith("| _abs64 Unroll(0) novector")
        )
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        self.assertEqual(
            cells[1:],
            [
                "1.13 [1.13–1.57 (median 1.13)]",
                "2.00 (-20% against the median) [2.00–2.50 (median 2.50)]",
            ],
        )

    def test_placements_beyond_those_the_builds_list_are_refused(self):
        done, _ = run_report(
            self.builds, os.path.join(self.folder.name, "beyond"), "--placements", "5"
        )
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(
            done.stderr.strip().splitlines()[-1],
            "scripts/report: --placements takes 1 to 4, not 5 (see --help)",
        )
        self.assertNotIn("[1/", done.stdout, "a deliverable ran")

    def test_only_a_report_without_a_sweep_warns_that_placement_may_explain_a_difference(self):
        self.assertIn(f"- {placement.UNSWEPT}\n", self.markdown)
        self.assertIn("note: no placement sweep:", self.done.stdout)
        self.assertNotIn(placement.UNSWEPT, read(os.path.join(self.swept_out, "report.md")))

    def test_the_sweep_s_runs_and_ranges_in_the_json(self):
        with open(os.path.join(self.swept_out, "results.json")) as source:
            document = json.load(source)
        runs = document["placement_runs"]
        self.assertEqual(len(runs), 16)
        self.assertEqual(
            {(r["offset"], r["outcome"]) for r in runs}, {(0, "figures"), (16, "figures")}
        )
        moved = next(
            r
            for r in runs
            if (r["toolchain"], r["deliverable"], r["offset"]) == ("gcc", "tavik-ext", 16)
        )
        self.assertEqual({r["clocks"] for r in moved["results"]}, {1.57})
        aggregate = next(
            a
            for a in document["aggregates"]
            if (a["toolchain"], a["deliverable"]) == ("gcc", "tavik-ext")
        )
        self.assertEqual(
            aggregate["placement"],
            {
                "today": 1.13,
                "min": 1.13,
                "median": 1.13,
                "max": 1.57,
                "runs": 6,
                "by_offset": {"0": 1.13, "16": 1.57},
            },
        )
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed (scripts/deps test)")
        with open(
            os.path.join(ROOT, "scripts", "reporting", "results", "results.schema.json")
        ) as source:
            jsonschema.validate(document, json.load(source))

    def test_the_sweep_s_comparisons_follow_the_rule(self):
        markdown = read(os.path.join(self.swept_out, "report.md"))
        compared = markdown.split("### Toolchains compared", 1)[1]
        # tavik-ext: gcc 1.13–1.57 against clang 0.90–1.52 is noise; the
        # SSE4.2 twins' 2.00–2.50 against 1.00 is not.
        self.assertIn("12 of 24 toolchain differences are changes", compared)
        self.assertIn(
            "- tavik-ext-sse42 abs Unroll(0) novector: clang 2.00 times as fast as gcc",
            compared,
        )
        # tavik-ext's gcc wins at today's placement and offset 0, not at 16.
        self.assertIn(
            "- tavik-ext _abs64 Unroll: default: gcc faster at 2 of 3 placements: can't tell",
            compared.split("### Targets compared")[0],
        )
        # gcc: tavik-ext's 1.13–1.57 against its SSE4.2 twin's 2.00–2.50
        # holds; clang's 0.90–1.52 against 1.00 is noise.
        targets = compared.split("### Targets compared", 1)[1]
        self.assertIn("12 of 24 differences made by the target are changes", targets)
        self.assertIn(
            "- gcc absx64 Unroll: default: tavik-ext 1.77 times as fast as tavik-ext-sse42",
            targets,
        )
        # clang's SSE4.2 twin, 1.00 everywhere, wins at today's placement
        # and at offset 0 against tavik-ext's 1.52, but not at 16 (0.90).
        self.assertEqual(
            [line for line in targets.splitlines() if line.startswith("- clang")][:1],
            [
                "- clang _abs64 Unroll: default: tavik-ext-sse42 faster at 2 of 3 placements:"
                " can't tell"
            ],
        )
        summary = markdown.split("## Summary", 1)[1].split("\n## ", 1)[0]
        rows = [
            [cell.strip() for cell in line.strip("|").split("|")]
            for line in summary.splitlines()
            if line.startswith("| clang")
        ]
        self.assertEqual(
            {(row[2], row[-2], row[-1]) for row in rows},
            {(f"tavik-ext-sse42 {twins.MARK}", "0 of 4", "can't tell")},
        )
        self.assertIn(
            "error bar: range over placements and runs",
            read(os.path.join(self.swept_out, "report.svg")),
        )


# A twin that fails is no twin that cannot run here: how it ends, options, the failure shown.
FAILING_TWINS = [
    ("a crash", "kill -SEGV $$", [], "the measurement twin: gcc tavik-ext-avx crashed (SIGSEGV)"),
    (
        "exit status 2",
        "exit 2",
        [],
        "the measurement twin: gcc tavik-ext-avx ended with exit status 2",
    ),
    (
        "a hang",
        "exec sleep 600",
        ["--timeout", "2"],
        "the measurement twin: gcc tavik-ext-avx did not end within 2 s and was stopped",
    ),
]


class FailingTwins(unittest.TestCase):
    def test_a_twin_that_fails_is_a_failure(self):
        with tempfile.TemporaryDirectory() as folder:

            def one(case):
                name, body, options, _ = case
                builds = os.path.join(folder, str(FAILING_TWINS.index(case)))
                fake_build(builds, "gcc")
                write_program(os.path.join(builds, "gcc", "measure", "twin-ext-avx"), script(body))
                out = os.path.join(builds, "report")
                done, _ = run_report(builds, out, "--deliverables", "tavik-ext-avx", *options)
                return name, done

            with concurrent.futures.ThreadPoolExecutor(len(FAILING_TWINS)) as pool:
                results = dict(pool.map(one, FAILING_TWINS))
        for name, _, _, failure in FAILING_TWINS:
            with self.subTest(name):
                done = results[name]
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(f"failed: {failure}", done.stdout)
                self.assertNotIn(twins.NEITHER, done.stdout)


class RealBuild(unittest.TestCase):
    def test_the_gated_columns_are_measured_by_their_twins(self):
        if not BUILD_DIR:
            self.skipTest("no build given")
        with open("/proc/cpuinfo") as source:
            flags = next(line for line in source if line.startswith("flags")).split()
            source.seek(0)
            intel = "GenuineIntel" in source.read()
        if intel or not {"sse4_2", "popcnt", "avx"} <= set(flags):
            self.skipTest("the gates admit this processor, or it lacks the instructions")
        if not parse.build_products(BUILD_DIR).twins:
            self.skipTest(f"{BUILD_DIR} lists no measurement twins")
        with tempfile.TemporaryDirectory() as folder:
            builds = os.path.join(folder, "builds")
            os.mkdir(builds)
            os.symlink(os.path.abspath(BUILD_DIR), os.path.join(builds, TOOLCHAIN))
            out = os.path.join(folder, "report")
            done = subprocess.run(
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
                    ",".join(sorted(parse.source_catalogue().gated)),
                ],
                capture_output=True,
                text=True,
                stdin=subprocess.DEVNULL,
                timeout=900,
                # The real deliverables take turns on CPU 0 with every other suite's.
                env={k: v for k, v in os.environ.items() if k != lock.LOCK_VARIABLE},
            )
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            header, rows = clocks_rows(read(os.path.join(out, "report.md")), TOOLCHAIN)
            self.assertEqual(
                header[1:], sorted(parse.source_catalogue().gated, key=parse.deliverables().index)
            )
            for row in rows:
                for cell in row[1:]:
                    self.assertRegex(cell, rf"^\d+\.\d\d {twins.MARK}$", row[0])


if __name__ == "__main__":
    # The fakes take a CPU 0 lock of this test's own; the real deliverables the shared one.
    CPU0_LOCK = private_cpu0_lock()
    BUILD_DIR, TOOLCHAIN = (sys.argv[1:3] + [None, None])[:2]
    unittest.main(argv=sys.argv[:1])

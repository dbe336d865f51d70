"""usage: compare_test.py

The verdict rules on fixed runs (noise only, a real change, two states,
identical code at two addresses as the noise floor, a sweep that wins at 3
of 4 placements); scripts/report --compare on fixed results files (changed,
unchanged and missing rows; single runs, which cannot tell, 3 runs a side by
their ranges, 5 by the rank test; a deliverable 30% slower; the exit status
of --fail-above within the figures' resolution, counting rows called slower
alone; the larger of two floors within a cell), --merge of two machines'
files, and results files that are not what they claim to be or carry
hostile strings."""

import copy
import itertools
import json
import os
import statistics
import subprocess
import tempfile
import unittest

import product_tables
from outcomes import PLANS, COUNTER_GHZ, figures_outcome
from reporting.judging import aggregate, verdicts
from reporting.machine import calibrate
from reporting.reading import loops, disassembly, parse
from reporting.writing import results_json

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

REPORT = os.path.join(ROOT, "scripts", "report")


def document(host, clocks_of, runs=1, deliverables=("tavik", "tavik-ext"), warnings=()):
    """A results document: clocks_of(deliverable, measurement, run) gives
    each figure."""
    outcomes = [
        figures_outcome("gcc", deliverable, run, lambda _, m: clocks_of(deliverable, m, run))
        for deliverable in deliverables
        for run in range(1, runs + 1)
    ]
    machine = calibrate.Machine(model=f"CPU of {host}")
    report = aggregate.Report(
        toolchains=["gcc"],
        outcomes=outcomes,
        plans=PLANS,
        machine=machine,
        calibration=calibrate.Calibration(ratio=1.0, tsc_mhz=COUNTER_GHZ * 1000),
        repeat=runs,
        warnings=list(warnings),
        context={
            "host": host,
            "date": "2026-01-01T00:00:00+00:00",
            "commit": "abc",
            "modified": False,
            "kernel": "Linux",
            "toolchains": {},
            "wine": None,
        },
    )
    return results_json.document(aggregate.gather(report))


BASE_FIGURE = 1.00
# The new run against the base, by label of tavik-ext; the rest stay.
CHANGES = {
    "_abs64 Unroll: default   :": 1.10,  # slower by 10%
    "absx64 Unroll: default   :": 0.90,  # faster by 10%
    "abs    Unroll: default   :": 1.02,  # within 3%
}
GONE = "absx   Unroll(0) novector:"
NOISE = [1.00, 1.04, 1.01, 1.03, 1.02]
# Runs that spread by 1%.
STEADY = [1.000, 1.008, 1.002, 1.006, 1.004]


def base_figures(deliverable, m, run):
    return BASE_FIGURE


def new_figures(deliverable, m, run):
    return CHANGES.get(m.label, BASE_FIGURE) if deliverable == "tavik-ext" else BASE_FIGURE


def without_gone(content):
    content["results"] = [
        r for r in content["results"] if (r["deliverable"], r["label"]) != ("tavik-ext", GONE)
    ]
    return content


def rows_of(output):
    return {
        (row[0], row[1]): row[2:]
        for row in (
            [cell.strip() for cell in line.strip("|").split("|")]
            for line in output.splitlines()
            if line.startswith("| ") and not line.startswith("| measurement")
        )
    }


def enumerated_p(base, new):
    pooled = sorted(base + new)
    rank = {v: sum(i + 1 for i, w in enumerate(pooled) if w == v) / pooled.count(v) for v in pooled}
    expected = len(base) * (len(pooled) + 1) / 2
    observed = abs(sum(rank[v] for v in base) - expected)
    splits = [
        abs(sum(chosen) - expected)
        for chosen in itertools.combinations([rank[v] for v in base + new], len(base))
    ]
    return sum(1 for d in splits if d >= observed - 1e-9) / len(splits)


def with_floors(content, moved=(), between=50.0, within=5.0):
    """content with the noise floors given, and its loops at the addresses of
    the other file's but for the kernels moved."""
    content["noise"] = {"percent": between, "pairs": 1, "pair": [], "run_percent": within}
    content["loops"] = [
        {
            "toolchain": "gcc",
            "deliverable": "tavik-ext",
            "kernel": m.kernel,
            "loop_start": 0x1000 + 64 * n + (16 if m.kernel in moved else 0),
            "code": "same bytes",
        }
        for n, m in enumerate(PLANS.of["tavik-ext"])
    ]
    return content


class Compare(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.files = {}
        cases = {
            "base": document("a", base_figures),
            "new": without_gone(document("a", new_figures)),
            "new-only": document(
                "a", base_figures, deliverables=("tavik", "tavik-ext", "tavik-dyn")
            ),
            "base3": document("a", lambda d, m, run: 1.0 + run / 100, runs=3),
            "new3": document(
                "a",
                lambda d, m, run: (
                    1.1 + run / 100 if m.label == "abs    Unroll(0)         :" else 1.0 + run / 100
                ),
                runs=3,
            ),
            "base5": document("a", lambda d, m, run: 1.0 + run / 100, runs=5),
            # Every new run slower than every base run in one row; interleaved in another.
            "new5": document(
                "a",
                lambda d, m, run: (
                    1.1 + run / 100
                    if m.label == "abs    Unroll(0)         :"
                    else 1.0 + run / 100 + (0.005 if run % 2 else -0.005)
                ),
                runs=5,
            ),
            "other-machine": document("b", lambda d, m, run: 0.5, warnings=["a warning of b"]),
            "base-0.30": document("a", lambda d, m, run: 0.30, runs=5),
            "new-0.33": document("a", lambda d, m, run: 0.33, runs=5),
            # Runs that spread by 4% as this machine's do, in an order of their own per file.
            "noisy": document("a", lambda d, m, run: NOISE[run % 5] * 0.5, runs=5),
            "noisy-again": document("a", lambda d, m, run: NOISE[(run + 2) % 5] * 0.5, runs=5),
            "noisy-ext-slower": document(
                "a",
                lambda d, m, run: NOISE[(run + 3) % 5] * (0.65 if d == "tavik-ext" else 0.5),
                runs=5,
            ),
        }
        for name, content in cases.items():
            cls.files[name] = os.path.join(cls.folder.name, name + ".json")
            with open(cls.files[name], "w") as target:
                json.dump(content, target)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def report(self, *options):
        return subprocess.run(
            ["/usr/bin/python3", REPORT, *options],
            capture_output=True,
            text=True,
            timeout=60,
            stdin=subprocess.DEVNULL,
        )

    def test_single_runs_cannot_tell(self):
        done = self.report("--compare", self.files["base"], self.files["new"])
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = rows_of(done.stdout)
        cases = [
            (
                "slower by 10%",
                ("_abs64 Unroll: default", "tavik-ext"),
                ["1.000", "1.100", "1.100", "–", "can't tell"],
            ),
            (
                "faster by 10%",
                ("absx64 Unroll: default", "tavik-ext"),
                ["1.000", "0.900", "0.900", "–", "can't tell"],
            ),
            (
                "unchanged",
                ("absx Unroll: default", "tavik"),
                ["1.000", "1.000", "1.000", "–", "same"],
            ),
        ]
        for name, key, expected in cases:
            with self.subTest(name):
                self.assertEqual(rows[key], expected)
        self.assertEqual(len(rows), 4 + 11)
        # With no build read, in the order of the files' results: the plan's.
        self.assertEqual(
            [label for label, deliverable in rows if deliverable == "tavik"],
            [parse.short_label(m["label"]) for m in product_tables.BASIC_MEASUREMENTS],
        )
        self.assertIn(
            "Only in " + self.files["base"] + ": 1 measurement (gcc tavik-ext).", done.stdout
        )
        self.assertIn("gcc: new/base geometric mean", done.stdout)

    def test_a_row_only_in_the_new_run(self):
        done = self.report("--compare", self.files["base"], self.files["new-only"])
        self.assertNotIn(("abs Unroll: default", "tavik-dyn"), rows_of(done.stdout))
        self.assertIn(
            "Only in " + self.files["new-only"] + ": 4 measurements (gcc tavik-dyn).", done.stdout
        )

    def test_fail_above(self):
        # abs Unroll(0) of tavik-ext: minima 1.01 and 1.11, 9.9% slower.
        for percent, status in [("5", 3), ("9.8", 3), ("10", 0), ("20", 0)]:
            with self.subTest(percent):
                done = self.report(
                    "--compare", self.files["base5"], self.files["new5"], "--fail-above", percent
                )
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                slower = [line for line in done.stdout.splitlines() if line.startswith("slower by")]
                self.assertEqual(
                    slower,
                    ["slower by 9.9%: gcc tavik-ext abs Unroll(0)"] if status else [],
                )

    def test_a_threshold_is_met_within_the_figures_resolution(self):
        # 0.30 against 0.33 is 10.0%, although the quotient is 1.1000000000000003.
        for percent, status in [("10", 0), ("9.99", 3)]:
            with self.subTest(percent):
                done = self.report(
                    "--compare",
                    self.files["base-0.30"],
                    self.files["new-0.33"],
                    "--fail-above",
                    percent,
                )
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)

    def test_three_runs_a_side_by_their_ranges(self):
        done = self.report("--compare", self.files["base3"], self.files["new3"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rows = rows_of(done.stdout)
        self.assertEqual(rows[("abs Unroll(0)", "tavik-ext")][-2:], ["–", "slower"])
        self.assertEqual(rows[("_abs64 Unroll: default", "tavik-ext")][-1], "same")

    def test_repeated_runs_through_the_rank_test(self):
        done = self.report("--compare", self.files["base5"], self.files["new5"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("the Mann-Whitney U rank test gives p < 0.05", " ".join(done.stdout.split()))
        rows = rows_of(done.stdout)
        self.assertEqual(rows[("abs Unroll(0)", "tavik-ext")][-2:], [f"{2 / 252:.3f}", "slower"])
        # Minima 1.015 against 1.01: half a percent, and the runs interleave;
        # but they spread by 4.5%, beyond the margin of same.
        self.assertEqual(rows[("_abs64 Unroll: default", "tavik-ext")][-1], "can't tell")

    def test_a_deliverable_thirty_percent_slower(self):
        done = self.report(
            "--compare", self.files["noisy"], self.files["noisy-ext-slower"], "--fail-above", "10"
        )
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        changes = {key: row[-1] for key, row in rows_of(done.stdout).items()}
        self.assertEqual({c for (_, d), c in changes.items() if d == "tavik-ext"}, {"slower"})
        self.assertNotIn("slower", {c for (_, d), c in changes.items() if d == "tavik"})
        again = self.report("--compare", self.files["noisy"], self.files["noisy-again"])
        self.assertEqual(
            {row[-1] for row in rows_of(again.stdout).values()} - {"same", "can't tell"}, set()
        )

    def test_rank_test_p_values(self):
        cases = [
            ([1, 2, 3], [4, 5, 6], 0.1),
            ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], 2 / 252),
            ([1, 3, 5], [2, 4, 6], 0.7),
            ([1, 1, 1], [1, 1, 1], 1.0),
            ([1, 2, 2, 5], [2, 3, 3, 6], 2 / 7),
        ]
        # Ten runs a side with ties, against every split counted one by one.
        base10 = [1, 2, 2, 3, 5, 5, 5, 8, 9, 9]
        new10 = [2, 4, 5, 6, 7, 7, 9, 10, 11, 12]
        cases.append((base10, new10, enumerated_p(base10, new10)))
        for base, new, p in cases:
            with self.subTest(f"{base} {new}"):
                self.assertAlmostEqual(verdicts.rank_sum_p(base, new), p)

    def test_merge_puts_two_machines_side_by_side(self):
        out = os.path.join(self.folder.name, "merged")
        os.mkdir(out)
        with open(os.path.join(out, "report.md"), "w") as other:
            other.write("a report of its own")
        done = self.report("--merge", self.files["base"], self.files["other-machine"], "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "merged.md")) as merged:
            text = merged.read()
        for number, name, host in [(1, "base", "a"), (2, "other-machine", "b")]:
            self.assertIn(
                f"- {number}: {self.files[name]}: host {host}, CPU of {host},"
                " 2026-01-01T00:00:00+00:00,"
                f" commit abc; counter {COUNTER_GHZ * 1000:.2f} MHz, 1.0000 core cycles per tick",
                text,
            )
        self.assertIn("  - warning: a warning of b", text)
        # Core cycles / nanoseconds.
        self.assertEqual(
            rows_of(text)[("_abs64 Unroll(0)", "tavik-ext")], ["1.00 / 0.400", "0.50 / 0.200"]
        )
        with open(os.path.join(out, "report.md")) as other:
            self.assertEqual(other.read(), "a report of its own")

    def test_the_floor_within_a_cell_where_the_loop_stayed_where_it_was(self):
        files = {}
        for name, content in [
            ("base", with_floors(document("a", lambda d, m, run: NOISE[run - 1], runs=5))),
            (
                "new",
                with_floors(
                    document("a", lambda d, m, run: NOISE[run - 1] * 1.2, runs=5), ["sum_abs"]
                ),
            ),
        ]:
            files[name] = os.path.join(self.folder.name, f"floors-{name}.json")
            with open(files[name], "w") as target:
                json.dump(content, target)
        done = self.report("--compare", files["base"], files["new"])
        rows = rows_of(done.stdout)
        cases = [
            ("the same loop at the same address", ("abs Unroll(0)", "tavik-ext"), "slower"),
            ("its loop moved", ("abs Unroll: default", "tavik-ext"), "can't tell"),
            ("no loop named", ("abs Unroll: default", "tavik"), "can't tell"),
        ]
        for name, key, word in cases:
            with self.subTest(name):
                self.assertEqual(rows[key][-1], word)

    def test_the_floor_within_a_cell_is_the_larger_of_the_two_files(self):
        # 5% slower, every run apart: beyond a floor of 1%, within one of 8%
        # (which the rows without a loop take as the floor between cells).
        cases = [("the base's floor larger", 8.0, 1.0), ("the new file's floor larger", 1.0, 8.0)]
        for name, base_floor, new_floor in cases:
            with self.subTest(name):
                files = []
                for side, floor, scale in [("base", base_floor, 1.0), ("new", new_floor, 1.05)]:
                    content = document("a", lambda d, m, run: NOISE[run - 1] * scale, runs=5)
                    files.append(os.path.join(self.folder.name, f"floor-{floor}-{side}.json"))
                    with open(files[-1], "w") as target:
                        json.dump(with_floors(content, between=8.0, within=floor), target)
                done = self.report("--compare", *files, "--fail-above", "1")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(
                    rows_of(done.stdout)[("abs Unroll(0)", "tavik-ext")][-1], "can't tell"
                )

    def test_fail_above_counts_the_rows_called_slower_alone(self):
        # _abs64 Unroll: default of tavik-ext is 10% slower in one run a side.
        with_floor = {}
        for name in ("base", "new"):
            with open(self.files[name]) as source:
                content = with_floors(json.load(source), between=24.0, within=None)
            with_floor[name] = os.path.join(self.folder.name, f"floor-24-{name}.json")
            with open(with_floor[name], "w") as target:
                json.dump(content, target)
        cases = [
            ("one run a side", self.files["base"], self.files["new"], "can't tell"),
            # 10% is beyond the margin of sameness, and within the floor.
            ("within the floor", with_floor["base"], with_floor["new"], "can't tell"),
        ]
        for name, base, new, word in cases:
            with self.subTest(name):
                done = self.report("--compare", base, new, "--fail-above", "5")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(
                    rows_of(done.stdout)[("_abs64 Unroll: default", "tavik-ext")][-1], word
                )

    def test_strings_of_a_results_file_are_escaped(self):
        hostile = copy.deepcopy(document("a|b\n# injected host", base_figures))
        hostile["context"]["machine"]["model"] = "`model`\x1b[2J\u202eled\u2066"
        for result in hostile["results"][:12]:
            result["toolchain"] = "gcc\n# injected toolchain"
            result["label"] = "x|y `z`\n# injected label\x1b[31m"
        path = os.path.join(self.folder.name, "hostile.json")
        with open(path, "w") as target:
            json.dump(hostile, target)
        out = os.path.join(self.folder.name, "hostile-merged")
        os.mkdir(out)
        merged = self.report("--merge", self.files["base"], path, "--out", out)
        self.assertEqual(merged.returncode, 0, merged.stderr)
        with open(os.path.join(out, "merged.md")) as source:
            merged_text = source.read()
        compared = self.report("--compare", self.files["base"], path)
        for name, text, columns in [
            ("merged.md", merged_text, 4),
            ("--compare on the console", compared.stdout + compared.stderr, 7),
        ]:
            with self.subTest(name):
                for control in ("\x1b", "\u202e", "\u2066"):
                    self.assertNotIn(control, text)
                lines = text.splitlines()
                self.assertFalse([line for line in lines if line.startswith("# injected")])
                for line in (line for line in lines if line.startswith("|")):
                    self.assertEqual(line.replace("\\|", "").count("|"), columns + 1, line)

    def test_files_that_are_not_results(self):
        pipe = os.path.join(self.folder.name, "pipe")
        os.mkfifo(pipe)
        wrong = copy.deepcopy(document("a", base_figures))
        wrong["schema_version"] = 1
        broken = copy.deepcopy(document("a", base_figures))
        broken["results"][3]["clocks"] = "fast"
        unusable = {}
        for name, key, value in [
            ("nan", "clocks", float("nan")),
            ("minus-infinity", "ns", -float("inf")),
            ("negative", "clocks", -0.5),
            ("huge", "clocks", 10**400),
        ]:
            unusable[name] = copy.deepcopy(document("a", base_figures))
            unusable[name]["results"][2][key] = value
        contexts = {}
        for name, key, value in [
            ("machine", "machine", "x"),
            ("commit", "commit", 5),
            ("model", "machine", {"model": ["x"]}),
        ]:
            contexts[name] = copy.deepcopy(document("a", base_figures))
            contexts[name]["context"][key] = value
        loops = {}
        for name, value in [
            ("loops-object", {"kernel": "sum_abs"}),
            ("loop-text", ["sum_abs"]),
            ("kernel-list", [{"toolchain": "gcc", "deliverable": "tavik", "kernel": ["sum"]}]),
        ]:
            loops[name] = copy.deepcopy(document("a", base_figures))
            loops[name]["loops"] = value
        files = {}
        for name, content in [
            ("wrong", json.dumps(wrong)),
            ("broken", json.dumps(broken)),
            *((name, json.dumps(content)) for name, content in contexts.items()),
            *((name, json.dumps(content)) for name, content in unusable.items()),
            *((name, json.dumps(content)) for name, content in loops.items()),
            ("text", "not json"),
            ("nested", "[" * 200000 + "]" * 200000),
        ]:
            files[name] = os.path.join(self.folder.name, name)
            with open(files[name], "w") as target:
                target.write(content)
        cases = [
            ("a pipe", pipe, "is not a regular file"),
            ("missing", os.path.join(self.folder.name, "nothing"), "No such file or directory"),
            ("not JSON", files["text"], "is not JSON"),
            ("another schema", files["wrong"], "schema_version is 1, not 2"),
            (
                "a figure that is not a number",
                files["broken"],
                "results[3].clocks is missing or not a number",
            ),
            (
                "a machine that is not an object",
                files["machine"],
                "context.machine is not an object",
            ),
            ("a commit that is not text", files["commit"], "context.commit is not a string"),
            ("a model that is not text", files["model"], "context.machine.model is not a string"),
            ("NaN", files["nan"], "results[2].clocks is not a finite figure of 0 or more"),
            ("minus infinity", files["minus-infinity"], "results[2].ns is not a finite figure"),
            ("a negative figure", files["negative"], "results[2].clocks is not a finite figure"),
            ("a huge integer", files["huge"], "results[2].clocks is not a finite figure"),
            ("200000 arrays deep", files["nested"], "is nested too deeply"),
            ("loops that are not a list", files["loops-object"], "loops is not a list"),
            ("a loop that is not an object", files["loop-text"], "loops[0].toolchain is missing"),
            ("a kernel that is a list", files["kernel-list"], "loops[0].kernel is missing or not"),
        ]
        for name, path, reason in cases:
            for mode, *out in (("--compare",), ("--merge", "--out", self.folder.name)):
                with self.subTest(f"{name} {mode}"):
                    done = self.report(mode, self.files["base"], path, *out)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)


AVX_BASE, AVX_NEW = [0.419, 0.421, 0.420], [0.186, 0.188, 0.187]
# A machine with two states: seven runs in the fast one, three in the slow.
TWO_STATES = [1.00, 1.01, 1.00, 1.25, 1.02, 1.01, 1.26, 1.00, 1.25, 1.01]
# The same two states, the slow one in seven runs.
TWO_STATES_MOSTLY_SLOW = [1.25, 1.26, 1.00, 1.25, 1.27, 1.01, 1.26, 1.25, 1.26, 1.02]
# Four runs together and one far above them: one group, not two states.
STRAY_RUN = [1.00, 1.00, 1.01, 1.02, 1.50]


# (what, base runs, new runs, floor between them in percent, the verdict)
VERDICT_CASES = [
    # Runs that spread by 4.5% across both sides show no sameness within 3%.
    ("noise only", NOISE, [v * 1.005 for v in reversed(NOISE)], 0.0, "can't tell"),
    ("noise within the margin", STEADY, [v * 1.005 for v in reversed(STEADY)], 0.0, "same"),
    ("30% slower", NOISE, [v * 1.3 for v in NOISE], 0.0, "slower"),
    ("30% faster beyond a floor of 24%", NOISE, [v * 0.7 for v in NOISE], 24.0, "faster"),
    ("apart, within the floor", NOISE, [v * 1.1 for v in NOISE], 24.0, "can't tell"),
    # 25% beyond a floor of 10% and the steady side's own 2%: no evidence of sameness.
    (
        "overlapping, beyond the floor",
        [1.0, 1.02, 1.6],
        [1.25, 1.26, 1.27],
        10.0,
        "can't tell",
    ),
    ("apart by the rank test alone", NOISE, [v + 0.035 for v in NOISE], 0.0, "slower"),
    # Only the base's one run in the fast state makes it 29% slower.
    (
        "one run decides it",
        [0.482, 0.483, 0.377],
        [0.513, 0.488, 0.496],
        19.0,
        "can't tell",
    ),
    ("no one run decides it", [0.38, 0.383, 0.377], [0.513, 0.488, 0.496], 19.0, "slower"),
    ("one run a side", [1.0], [1.3], 0.0, "can't tell"),
    ("one run a side, within the floor", [1.0], [1.1], 24.0, "can't tell"),
    ("one run a side, within the margin", [1.0], [1.02], 24.0, "same"),
    # A stray slow run on each side is no state of its own: 10% within 50% spreads.
    ("one stray run a side", STRAY_RUN, [1.10, 1.10, 1.11, 1.12, 1.60], 0.0, "can't tell"),
    ("two states in other proportions", TWO_STATES, TWO_STATES_MOSTLY_SLOW, 0.0, "same"),
    ("two states, both slower", TWO_STATES, [v * 1.3 for v in TWO_STATES], 0.0, "slower"),
    (
        "two states, the fast one slower only",
        TWO_STATES,
        [v * 1.1 if v < 1.1 else v for v in TWO_STATES],
        0.0,
        "can't tell",
    ),
    # clang's tavik-ext against tavik-ext-avx, abs Unroll: default, under a
    # floor that a slow-down by 70.68% reaches: the speed-up by 2.25 clears it.
    ("AVX twice as fast", AVX_BASE, AVX_NEW, 70.68, "faster"),
    ("AVX twice as fast, within a floor of 130%", AVX_BASE, AVX_NEW, 130.0, "can't tell"),
]
MIRROR = {"faster": "slower", "slower": "faster", "same": "same", "can't tell": "can't tell"}


def instructions(*raw):
    return [
        disassembly.Instruction(0x1000 + n, bytes(r), "op", (), "", "op") for n, r in enumerate(raw)
    ]


class Rules(unittest.TestCase):
    def test_verdicts_on_fixed_runs(self):
        for name, base, new, floor, word in VERDICT_CASES:
            with self.subTest(name):
                self.assertEqual(verdicts.judge(base, new, floor).word, word)

    def test_every_verdict_is_the_mirror_of_the_other_way_round(self):
        pairs = [(name, base, new, floor) for name, base, new, floor, _ in VERDICT_CASES]
        pairs += [
            ("2.9% with every run", [1.00, 1.01, 1.02], [1.015, 1.02, 1.029], 10.0),
            ("a slow-down on the floor's edge", [1.0, 1.01, 1.0], [1.2, 1.21, 1.2], 20.0),
            ("a speed-up on the floor's edge", [1.2, 1.21, 1.2], [1.0, 1.01, 1.0], 20.0),
        ]
        for name, base, new, floor in pairs:
            with self.subTest(name):
                there, back = verdicts.judge(base, new, floor), verdicts.judge(new, base, floor)
                self.assertEqual(back.word, MIRROR[there.word])
                self.assertAlmostEqual(there.ratio * back.ratio, 1.0)
                self.assertEqual(there.p, back.p)
        for name, base, new in [
            ("a sweep", {0: AVX_BASE, 16: AVX_BASE}, {0: AVX_NEW, 16: [0.3, 0.31, 0.3]}),
            ("a sweep, one placement alike", {0: NOISE, 16: NOISE}, {0: NOISE, 16: AVX_NEW}),
        ]:
            with self.subTest(name):
                there = verdicts.judge_placements(base, new, 10.0)
                back = verdicts.judge_placements(new, base, 10.0)
                self.assertEqual(back.word, MIRROR[there.word])
                self.assertAlmostEqual(there.ratio * back.ratio, 1.0)

    def test_a_speed_up_by_the_mirror_of_the_floor_is_called(self):
        faster = verdicts.judge_runs(AVX_BASE, AVX_NEW, 70.68)
        slower = verdicts.judge_runs(AVX_NEW, AVX_BASE, 70.68)
        self.assertEqual((faster.word, slower.word), ("faster", "slower"))
        self.assertAlmostEqual(faster.ratio, 0.186 / 0.419)
        self.assertAlmostEqual(slower.ratio, 0.419 / 0.186)

    def test_same_only_within_the_margin_with_every_run(self):
        cases = [
            ("2.9% with every run", [1.00, 1.01, 1.02], [1.015, 1.02, 1.029], {}, "same"),
            ("4%, the runs overlapping", [1.00, 1.02, 1.04], [1.04, 1.05, 1.06], {}, "can't tell"),
            (
                "4% under a margin of 6%",
                [1.00, 1.02, 1.04],
                [1.04, 1.05, 1.06],
                {"margin_percent": 6.0},
                "same",
            ),
            # The minima 1% apart, but one run of each side 4% from the other's.
            ("minima alike, runs not", [1.00, 1.04, 1.01], [1.01, 1.00, 1.04], {}, "can't tell"),
            ("the mirror of 2.9% faster", [1.029, 1.02, 1.015], [1.00, 1.01, 1.02], {}, "same"),
        ]
        for name, base, new, options, word in cases:
            with self.subTest(name):
                self.assertEqual(verdicts.judge(base, new, 10.0, **options).word, word)

    def test_a_rare_fast_call_moves_the_minimum_not_the_quartile(self):
        # A 2-cycle chain at 2.5 cycles in most calls and at 2.0 in a few, at any position.
        def calls(fast_at):
            return [2.0 if n in fast_at else 2.5 + (n % 7) / 1000 for n in range(100)]

        base = [calls(()), calls((3,)), calls(())]
        new = [calls((50, 51)), calls(()), calls((99,))]
        self.assertEqual(min(min(c) for c in new), 2.0)
        self.assertEqual(
            verdicts.lower_quartile(calls((3, 50, 99))), verdicts.lower_quartile(calls(()))
        )
        by_minimum = verdicts.judge([min(c) for c in base], [min(c) for c in new], 5.0)
        by_quartile = verdicts.judge(
            [verdicts.lower_quartile(c) for c in base],
            [verdicts.lower_quartile(c) for c in new],
            5.0,
        )
        self.assertEqual((by_minimum.word, by_quartile.word), ("can't tell", "same"))

    def test_the_quantiles_of_calls(self):
        values = [5.0, 1.0, 4.0, 2.0, 3.0, 9.0, 7.0]
        self.assertAlmostEqual(
            verdicts.lower_quartile(values), statistics.quantiles(values, method="inclusive")[0]
        )
        self.assertAlmostEqual(verdicts.lower_quartile([1.0, 2.0, 3.0, 4.0]), 1.75)
        self.assertEqual(verdicts.lower_quartile([0.7]), 0.7)

    def test_three_levels_of_calls_spread_widely_and_bound_every_verdict(self):
        # gcc's abs Unroll(0) as once timed call by call: 0.50, 0.63 and 0.73.
        calls = [0.50] * 10 + [0.63] * 40 + [0.73] * 50
        self.assertEqual(verdicts.lower_quartile(calls), 0.63)
        spread = verdicts.call_spread_percent(calls)
        self.assertAlmostEqual(spread, (0.73 / 0.50 - 1) * 100)
        self.assertGreater(spread, verdicts.WIDE_SPREAD_PERCENT)
        base = [0.63, 0.631, 0.632]
        cases = [
            ("10% slower, within the spread", 1.1, (spread, None), "can't tell"),
            ("10% slower, the other side spreading", 1.1, (None, spread), "can't tell"),
            ("60% slower, beyond it", 1.6, (spread, None), "slower"),
            ("10% slower, steady calls", 1.1, (10.0, 12.0), "slower"),
        ]
        for name, factor, spreads, word in cases:
            with self.subTest(name):
                found = verdicts.judge(base, [v * factor for v in base], 5.0, spreads=spreads)
                self.assertEqual(found.word, word)
                if word == "can't tell":
                    self.assertIn("46% that a cell's calls spread by (p75 over p5)", found.why)

    def test_a_change_that_placement_may_explain_says_so(self):
        base = [1.0, 1.01, 1.0]
        for factor, explained in [(1.2, True), (1.4, False)]:
            with self.subTest(factor):
                found = verdicts.judge(
                    base, [v * factor for v in base], 10.0, placement_percent=30.0
                )
                self.assertEqual(found.word, "slower")
                self.assertEqual("placement may explain it" in found.why, explained)
                back = verdicts.judge(
                    [v * factor for v in base], base, 10.0, placement_percent=30.0
                )
                self.assertEqual((back.word, back.why), ("faster", found.why))

    def test_the_floor_between_cells_is_a_quantile_of_the_pairs(self):
        # Nineteen pairs of identical code 1% apart, one 50% apart: 9 in 10
        # pairs lie within 1%, and placement did 50% to the same code.
        cells = []
        for n in range(19):
            cells += [(f"a{n}", n, [1.0, 1.02]), (f"b{n}", n, [1.01, 1.02])]
        cells += [("slow", "far", [1.5]), ("fast", "far", [1.0])]
        floor = verdicts.noise_floor(cells)
        self.assertEqual(floor.pairs, 20)
        self.assertAlmostEqual(floor.percent, 1.0)
        self.assertAlmostEqual(floor.placement_percent, 50.0)
        self.assertEqual([figure for _, figure in floor.pair], [1.0, 1.01])
        # A speed-up by the mirror of the largest is as far.
        cells[-2:] = [("slow", "far", [1.0]), ("fast", "far", [1 / 1.5])]
        self.assertAlmostEqual(verdicts.noise_floor(cells).placement_percent, 50.0)

    def test_two_states_are_named(self):
        self.assertEqual(
            verdicts.states(TWO_STATES).text(), "two states: 1.00 in 7 of 10 runs, 1.25 in 3 of 10"
        )
        self.assertIsNone(verdicts.states(NOISE))
        for stray in (STRAY_RUN, [0.6, 1.00, 1.00, 1.01, 1.02]):
            with self.subTest(stray=stray):
                self.assertIsNone(verdicts.states(stray))

    def test_a_sweep_must_win_at_every_placement(self):
        base = {offset: NOISE for offset in (0, 16, 32, 48)}
        wins_three = {0: NOISE, 16: [v * 0.7 for v in NOISE], 32: [v * 0.7 for v in NOISE]}
        wins_three[48] = [v * 0.7 for v in NOISE]
        verdict = verdicts.judge_placements(base, wins_three, 0.0)
        self.assertEqual(verdict.word, "can't tell")
        self.assertIn("faster at 3 of 4 placements", verdict.why)
        everywhere = {offset: [v * 0.7 for v in NOISE] for offset in base}
        self.assertEqual(verdicts.judge_placements(base, everywhere, 0.0).word, "faster")

    def test_today_s_placement_is_one_of_the_sweep_s(self):
        # The sweep calls new faster, today's runs call it slower: the word
        # and the ratio of today's minima would point opposite ways.
        slower_today = [v * 1.4 for v in NOISE]
        faster_swept = {16: [v * 0.7 for v in NOISE]}
        for base, new, swept in [
            (NOISE, slower_today, ({16: NOISE}, faster_swept)),
            (slower_today, NOISE, (faster_swept, {16: NOISE})),
        ]:
            with self.subTest(base=base):
                verdict = verdicts.judge_cell(base, new, 0.0, swept=swept)
                self.assertEqual(verdict.word, "can't tell")
                self.assertIn("at 1 of 2 placements", verdict.why)
        agreeing = verdicts.judge_cell(
            NOISE, [v * 0.7 for v in NOISE], 0.0, swept=({16: NOISE}, faster_swept)
        )
        self.assertEqual((agreeing.word, agreeing.why), ("faster", "at every one of 2 placements"))

    def test_identical_code_at_two_addresses_is_the_noise_floor(self):
        # Two pairs of kernels run the same loop each: 0.62 and 0.77, 1.00 and 1.01.
        same = {
            "_abs64 Unroll: default   :": (0.62, instructions(b"\x48\x01\xc8", b"\x75\xf0")),
            "absx64 Unroll: default   :": (0.77, instructions(b"\x48\x01\xc8", b"\x75\xf0")),
            "abs    Unroll: default   :": (1.00, instructions(b"\x01\xc8", b"\x75\xf0")),
            "absx   Unroll: default   :": (1.01, instructions(b"\x01\xc8", b"\x75\xf0")),
        }
        outcome = figures_outcome(
            "gcc", "tavik-ext", 1, lambda i, m: same[m.label][0] if m.label in same else 2 + i
        )
        kernels = []
        for m in outcome.results:
            code = same[m.label][1] if m.label in same else instructions(bytes([len(kernels)]))
            loop = loops.Loop(0x1000, 0x1010, code, elements=1)
            kernels.append(loops.KernelLoop(m.kernel, 0x1000 * len(kernels), [], [loop], loop))
        columns = aggregate.columns([outcome], ["gcc"], PLANS)
        floor = aggregate.noise_floor(columns, {("gcc", "tavik-ext"): kernels})
        self.assertAlmostEqual(floor.percent, (0.77 / 0.62 - 1) * 100, places=3)
        self.assertEqual(floor.pairs, 2)
        self.assertIn(
            "(as tavik-ext _abs64 Unroll: default and tavik-ext absx64 Unroll: default, 0.62 and"
            " 0.77 counter clocks per element)",
            floor.text("counter clocks"),
        )
        self.assertIn(
            "differences under 24.2% either way between two cells are not evidence here",
            floor.text(),
        )

    def test_the_floor_within_a_cell_is_how_far_its_minimum_moves_without_its_best_run(self):
        # Nineteen cells whose second-best run is 1% above the best, one whose
        # best run alone caught the fast state, 20% below all the others.
        cells = [(f"cell {n}", None, [1.01, 1.0, 1.05]) for n in range(19)]
        cells.append(("cell 19", None, [1.2, 1.0, 1.2]))
        floor = verdicts.noise_floor(cells)
        self.assertAlmostEqual(floor.run_percent, 20.0)
        self.assertEqual(floor.run_cells, 20)
        # With another cell at 1%, 20 of 21 lie within 1%.
        cells.append(("cell 20", None, [1.0, 1.01]))
        self.assertAlmostEqual(verdicts.noise_floor(cells).run_percent, 1.0)
        # Two runs in the fast state hold the minimum where it is; the order
        # of the runs does not matter.
        for runs in ([1.0, 1.0, 1.25, 1.25], [1.25, 1.0, 1.25, 1.0]):
            self.assertAlmostEqual(verdicts.noise_floor([("", None, runs)]).run_percent, 0.0)
        self.assertIsNone(verdicts.noise_floor([("one run", None, [1.0])]).run_percent)


if __name__ == "__main__":
    unittest.main()

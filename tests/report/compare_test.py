"""usage: compare_test.py

scripts/report --compare on two fixed results files (changed, unchanged and
missing rows; single runs and 3 runs a side, too few for the rank test,
against the 3% threshold, more runs through the rank test; the exit status of --fail-above), --merge of two machines'
files, and results files that are not what they claim to be."""

import copy
import itertools
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from outcomes import figures_outcome  # noqa: E402
from reporting import calibrate, compare, render  # noqa: E402

REPORT = os.path.join(ROOT, "scripts", "report")


def document(host, clocks_of, runs=1, deliverables=("tavik", "tavik-ext")):
    """A results document: clocks_of(deliverable, measurement, run) gives
    each figure."""
    outcomes = [
        figures_outcome("gcc", deliverable, run, lambda _, m: clocks_of(deliverable, m, run))
        for deliverable in deliverables
        for run in range(1, runs + 1)
    ]
    machine = calibrate.Machine(model=f"CPU of {host}")
    report = render.Report(
        ["gcc"],
        outcomes,
        machine,
        calibrate.Calibration(ratio=1.0, tsc_mhz=2000.0),
        repeat=runs,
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
    return render.results_document(report, render.columns(outcomes, ["gcc"]))


BASE_FIGURE = 1.00
# The new run against the base, by label of tavik-ext; the rest stay.
CHANGES = {
    "_abs64 Unroll: default   :": 1.10,  # slower by 10%
    "absx64 Unroll: default   :": 0.90,  # faster by 10%
    "abs    Unroll: default   :": 1.02,  # within 3%
}
GONE = "absx   Unroll(0) novector:"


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
            "other-machine": document("b", lambda d, m, run: 0.5),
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

    def test_single_runs_against_the_threshold(self):
        done = self.report("--compare", self.files["base"], self.files["new"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("A change is one beyond 3% (too few runs", done.stdout)
        rows = rows_of(done.stdout)
        cases = [
            (
                "slower",
                ("_abs64 Unroll: default", "tavik-ext"),
                ["1.00", "1.10", "1.100", "slower"],
            ),
            (
                "faster",
                ("absx64 Unroll: default", "tavik-ext"),
                ["1.00", "0.90", "0.900", "faster"],
            ),
            ("within 3%", ("abs Unroll: default", "tavik-ext"), ["1.00", "1.02", "1.020", "same"]),
            ("unchanged", ("absx Unroll: default", "tavik"), ["1.00", "1.00", "1.000", "same"]),
            (
                "missing in the new run",
                ("absx Unroll(0) novector", "tavik-ext"),
                ["1.00", "–", "–", "only in base"],
            ),
        ]
        for name, key, expected in cases:
            with self.subTest(name):
                self.assertEqual(rows[key], expected)
        self.assertEqual(len(rows), 4 + 12)

    def test_a_row_only_in_the_new_run(self):
        done = self.report("--compare", self.files["base"], self.files["new-only"])
        self.assertEqual(
            rows_of(done.stdout)[("abs Unroll: default", "tavik-dyn")],
            ["–", "1.00", "–", "only in new"],
        )

    def test_fail_above(self):
        for percent, status in [("5", 1), ("10.5", 0), ("20", 0)]:
            with self.subTest(percent):
                done = self.report(
                    "--compare", self.files["base"], self.files["new"], "--fail-above", percent
                )
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                slower = [line for line in done.stdout.splitlines() if line.startswith("slower by")]
                self.assertEqual(
                    slower,
                    ["slower by 10.0%: gcc tavik-ext _abs64 Unroll: default"] if status else [],
                )

    def test_three_runs_a_side_against_the_threshold(self):
        done = self.report(
            "--compare", self.files["base3"], self.files["new3"], "--fail-above", "5"
        )
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(
            "A change is one beyond 3% (too few runs for the rank test to reach p < 0.05",
            done.stdout,
        )
        rows = rows_of(done.stdout)
        self.assertEqual(rows[("abs Unroll(0)", "tavik-ext")][-1], "slower")
        self.assertEqual(rows[("_abs64 Unroll: default", "tavik-ext")][-1], "same")

    def test_repeated_runs_through_the_rank_test(self):
        done = self.report("--compare", self.files["base5"], self.files["new5"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(
            "A change is one that the Mann-Whitney U rank test over the runs finds at p < 0.05.",
            done.stdout,
        )
        rows = rows_of(done.stdout)
        self.assertEqual(rows[("abs Unroll(0)", "tavik-ext")][-1], "slower")
        # Minima 1.015 against 1.01: half a percent, and the runs interleave.
        self.assertEqual(rows[("_abs64 Unroll: default", "tavik-ext")][-1], "same")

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
                self.assertAlmostEqual(compare.rank_sum_p(base, new), p)

    def test_merge_puts_two_machines_side_by_side(self):
        out = os.path.join(self.folder.name, "merged")
        os.mkdir(out)
        with open(os.path.join(out, "report.md"), "w") as other:
            other.write("a report of its own")
        done = self.report("--merge", self.files["base"], self.files["other-machine"], "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "merged.md")) as merged:
            text = merged.read()
        self.assertIn(f"- 1: {self.files['base']}: host a, CPU of a", text)
        self.assertIn(f"- 2: {self.files['other-machine']}: host b, CPU of b", text)
        self.assertEqual(rows_of(text)[("_abs64 Unroll(0)", "tavik-ext")], ["1.00", "0.50"])
        with open(os.path.join(out, "report.md")) as other:
            self.assertEqual(other.read(), "a report of its own")

    def test_strings_of_a_results_file_are_escaped(self):
        hostile = copy.deepcopy(document("a|b\n# injected host", base_figures))
        hostile["context"]["machine"]["model"] = "`model`\x1b[2J"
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
            ("--compare on the console", compared.stdout + compared.stderr, 6),
        ]:
            with self.subTest(name):
                self.assertNotIn("\x1b", text)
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
        files = {}
        for name, content in [
            ("wrong", json.dumps(wrong)),
            ("broken", json.dumps(broken)),
            *((name, json.dumps(content)) for name, content in contexts.items()),
            *((name, json.dumps(content)) for name, content in unusable.items()),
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
        ]
        for name, path, reason in cases:
            for mode in ("--compare", "--merge"):
                with self.subTest(f"{name} {mode}"):
                    done = self.report(mode, self.files["base"], path, "--out", self.folder.name)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)


if __name__ == "__main__":
    unittest.main()

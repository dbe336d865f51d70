"""usage: results_json_test.py

results.json as written from the fixed results (fixed_report.py): every result, the
aggregates, and its schema; the golden copy with a machine check read back as it was
written, and each of its parts damaged refused in one line."""

import copy
import json
import os
import statistics
import subprocess
import tempfile
import unittest

from fixed_report import HERE, KERNELS, OUTCOMES, SPREADING, Written, all_results
from fixed_report import read_json_results
from reporting.results import loading, saving


class ResultsJson(Written):
    def test_json_holds_every_result_the_last_outcome_s_too(self):
        self.assertEqual(OUTCOMES[-1].results[-1].deliverable, "tavik")
        self.assertEqual(
            read_json_results(os.path.join(self.folder.name, "results.json")), all_results()
        )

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

    def test_json_follows_its_schema(self):
        document = json.loads(self.read("results.json"))
        # The model reads back all that it writes.
        again = json.loads(json.dumps(saving.to_json(loading.from_json(document))))
        self.assertEqual(again, document)
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed (scripts/deps test)")
        with open(
            os.path.join(HERE, "..", "..", "scripts", "reporting", "results", "results.schema.json")
        ) as source:
            schema = json.load(source)
        jsonschema.validate(document, schema)
        broken = json.loads(self.read("results.json"))
        broken["results"][0]["kernel"] = "abs64"
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.validate(broken, schema)


REPORT = os.path.join(HERE, "..", "..", "scripts", "report")
CHECKED = {
    "cpu": 3,
    "cpus": 15,
    "items": [{"name": "governor", "state": "CPU 3: performance", "ok": True, "fix": ""}],
}
# In a path: the first item of a list whose next key holds something.
FIRST_HELD = None


def checked_golden():
    """The golden results.json with the machine check a run writes, after its CPU."""
    with open(os.path.join(HERE, "golden", "results.json")) as source:
        document = json.load(source)
    entries = list(document["context"].items())
    at = [key for key, _ in entries].index("repeat")
    checked = [("cpu", 3), ("machine_check", CHECKED)]
    document["context"] = dict(entries[:at] + checked + entries[at:])
    return document


def damaged(document, path, value):
    found = copy.deepcopy(document)
    holder = found
    for key, after in zip(path[:-1], path[1:]):
        if key is FIRST_HELD:
            holder = next(item for item in holder if item.get(after) is not None)
        else:
            holder = holder[key]
    holder[path[-1]] = value
    return found


class ReadBack(unittest.TestCase):
    def test_a_run_s_file_reads_back_as_it_was_written(self):
        document = checked_golden()
        # As text, so that the machine check's place among the context's keys counts.
        self.assertEqual(
            json.dumps(saving.to_json(loading.from_json(document)), indent=1),
            json.dumps(document, indent=1),
        )

    def test_each_part_damaged_is_refused_in_one_line(self):
        run, loop, first = ("runs", FIRST_HELD), ("loops", FIRST_HELD), ("aggregates", 0)
        checked = ("context", "machine_check")
        cases = [
            ("runs not a list", ("runs",), {"toolchain": "gcc"}, "runs is not a list"),
            ("an outcome unknown", ("runs", 0, "outcome"), "crashed", "runs[0].outcome is not one"),
            ("a CPU as text", ("runs", 0, "cpus"), [0, "1"], "runs[0].cpus[1] is not a whole"),
            (
                "a brief calibration below 0",
                (*run, "calibration", "before", "ratio"),
                -1.25,
                ".calibration.before.ratio is not a finite figure of 0 or more",
            ),
            (
                "a range without its median",
                (*first, "clocks", "median"),
                None,
                "aggregates[0].clocks.median is missing",
            ),
            ("flagged as text", (*first, "flagged"), "no", "aggregates[0].flagged is not true"),
            (
                "an offset that is no number",
                (*first, "placement", "by_offset"),
                {"sixteen": 0.5},
                "aggregates[0].placement.by_offset has an offset that is not a whole number",
            ),
            (
                "a limit that is NaN",
                (*loop, "limit", "cycles_per_element"),
                float("nan"),
                ".limit.cycles_per_element is not a finite figure",
            ),
            (
                "a limit's problem as a number",
                (*loop, "limit", "problem"),
                7,
                ".limit.problem is not a string",
            ),
            (
                "a probe without its spread",
                ("probes", "latency", "paddd", "spread_percent"),
                None,
                "probes.latency.paddd.spread_percent is missing",
            ),
            ("an absence not said", ("probes", "absent", "vpaddd"), 5, "probes.absent.vpaddd is"),
            ("a checked CPU below 0", (*checked, "cpu"), -1, "machine_check.cpu is not a whole"),
            (
                "a verdict as text",
                (*checked, "items", 0, "ok"),
                "yes",
                "context.machine_check.items[0].ok is not true, false or null",
            ),
        ]
        document = checked_golden()
        with tempfile.TemporaryDirectory() as folder:
            base = os.path.join(folder, "base.json")
            with open(base, "w") as target:
                json.dump(document, target)
            for name, path, value, reason in cases:
                with self.subTest(name):
                    new = os.path.join(folder, "new.json")
                    with open(new, "w") as target:
                        json.dump(damaged(document, path, value), target)
                    done = subprocess.run(
                        ["/usr/bin/python3", REPORT, "--compare", base, new],
                        capture_output=True,
                        text=True,
                        timeout=60,
                        stdin=subprocess.DEVNULL,
                    )
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn("is not a tavik results file: ", done.stderr)
                    self.assertIn(reason, done.stderr)


if __name__ == "__main__":
    unittest.main()

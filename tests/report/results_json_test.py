"""usage: results_json_test.py

results.json as written from the fixed results (fixed_report.py): every result, the
aggregates, and its schema."""

import json
import os
import statistics
import unittest

from fixed_report import HERE, KERNELS, OUTCOMES, SPREADING, Written, all_results
from fixed_report import read_json_results
from reporting.writing import results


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
        again = json.loads(json.dumps(results.to_json(results.from_json(document))))
        self.assertEqual(again, document)
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed (scripts/deps test)")
        with open(
            os.path.join(HERE, "..", "..", "scripts", "reporting", "writing", "results.schema.json")
        ) as source:
            schema = json.load(source)
        jsonschema.validate(document, schema)
        broken = json.loads(self.read("results.json"))
        broken["results"][0]["kernel"] = "abs64"
        with self.assertRaises(jsonschema.ValidationError):
            jsonschema.validate(broken, schema)


if __name__ == "__main__":
    unittest.main()

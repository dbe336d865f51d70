"""usage: results_csv_test.py

results.csv as written from the fixed results (fixed_report.py): every
result; and from fixed runs with a placement sweep (gbench_test.py): host,
date and commit, the sweep's runs with their offset, the CPU each run was
on, and every figure with the decimals the deliverable printed."""

import csv
import dataclasses
import os
import tempfile
import unittest

from fixed_report import OUTCOMES, RATIO, Written, all_results, read_csv
from gbench_test import CONTEXT as SWEEP_CONTEXT
from gbench_test import RATIO as SWEEP_RATIO
from gbench_test import REPEAT, write
from outcomes import CALL_SHAPE
from reporting.judging import verdicts


class FixedResults(Written):
    def test_csv_holds_every_result_the_last_outcome_s_too(self):
        self.assertEqual(OUTCOMES[-1].results[-1].deliverable, "tavik")
        self.assertEqual(
            read_csv(os.path.join(self.folder.name, "results.csv")),
            [dataclasses.replace(r, calls=None) for r in all_results()],
        )
        header = self.read("results.csv").splitlines()[0].split(",")
        self.assertEqual(header[-2:], ["core_cycles", "core_cycles_quartile"])
        first = self.read("results.csv").splitlines()[1].split(",")
        self.assertAlmostEqual(float(first[-2]), 0.75 * RATIO, delta=1e-4)
        self.assertAlmostEqual(
            float(first[-1]), 0.75 * RATIO * verdicts.lower_quartile(CALL_SHAPE), delta=1e-4
        )


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            write(folder)
            with open(os.path.join(folder, "results.csv"), newline="") as source:
                cls.rows = list(csv.DictReader(source))

    def test_csv_rows_say_where_and_when_and_the_placement_runs_offset(self):
        offsets = [row["offset"] for row in self.rows]
        self.assertEqual(len(self.rows), REPEAT * 16 + 2 * 4)
        self.assertEqual(offsets, [""] * (REPEAT * 16) + ["0"] * 4 + ["16"] * 4)
        for row in self.rows:
            with self.subTest(row=row["deliverable"] + row["run"] + row["label"] + row["offset"]):
                self.assertEqual(
                    (row["host"], row["date"], row["commit"]),
                    ("bench-1", SWEEP_CONTEXT["date"], SWEEP_CONTEXT["commit"]),
                )
                self.assertEqual(row["cpu"], "0" if not row["offset"] else "")

    def test_csv_figures_have_the_deliverable_s_decimals(self):
        decimals = {"clocks": 2, "ns": 6, "core_cycles": 4}
        for row in self.rows:
            for field, digits in decimals.items():
                with self.subTest(field=field, value=row[field]):
                    self.assertRegex(row[field], rf"^\d+\.\d{{{digits}}}$")
        first = self.rows[0]
        # The full-precision clocks times the ratio, as every aggregate has
        # them: within the printed clocks' rounding of theirs.
        self.assertAlmostEqual(
            float(first["core_cycles"]),
            float(first["clocks"]) * SWEEP_RATIO,
            delta=0.005 * SWEEP_RATIO,
        )


if __name__ == "__main__":
    unittest.main()

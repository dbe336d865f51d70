"""usage: product_table_test.py PRODUCT_TABLE

Checks the product table that the build writes (build/<toolchain>/
deliverables.json) against the deliverables as these tests expect them: the
same six, in the same order, with the same settings, each naming an
executable that the build made, the measurements of its plan and its
placement twins in the build's measure/ folder (named unlike any
deliverable); and each deliverable's measurement twin, in the same folder,
with the status of its refusal."""

import json
import os
import sys
import unittest

from deliverables import DELIVERABLES, TWIN_REFUSED_STATUS, TWINS
from product_tables import MEASUREMENTS

# The placement twins' offsets: each quarter of a 64-byte line.
PLACEMENT_OFFSETS = (0, 16, 32, 48)

GATES = {True: ("sse42", "avx"), False: ("none",)}


class ProductTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TABLE) as table:
            cls.table = json.load(table)
        cls.build = os.path.dirname(os.path.abspath(TABLE))

    def test_the_deliverables_in_order(self):
        self.assertEqual(
            [entry["name"] for entry in self.table["deliverables"]], list(DELIVERABLES)
        )

    def test_settings_as_expected(self):
        for entry in self.table["deliverables"]:
            expected = DELIVERABLES[entry["name"]]
            with self.subTest(deliverable=entry["name"]):
                self.assertEqual(
                    (
                        entry["plan"],
                        entry["introduction"],
                        entry["runtime"],
                        entry["target"],
                        entry["manifest"],
                    ),
                    (
                        expected.plan,
                        expected.introduction,
                        expected.runtime,
                        expected.target,
                        expected.manifest,
                    ),
                )
                self.assertIn(entry["gate"], GATES[expected.gated])
                if expected.gated:
                    self.assertEqual(entry["gate"], expected.target)
                self.assertEqual(entry.get("twin"), TWINS.get(entry["name"]))

    def test_measurements_of_each_plan(self):
        for entry in self.table["deliverables"]:
            with self.subTest(deliverable=entry["name"]):
                self.assertEqual(
                    entry["measurements"], MEASUREMENTS[DELIVERABLES[entry["name"]].plan]
                )

    def test_placement_twins(self):
        for entry in self.table["deliverables"]:
            suffix = entry["file"].removeprefix("bin/" + entry["name"])
            with self.subTest(deliverable=entry["name"]):
                self.assertEqual(
                    entry["placements"],
                    [
                        {
                            "offset": offset,
                            "file": f"measure/placement-{offset}-{entry['name']}{suffix}",
                        }
                        for offset in PLACEMENT_OFFSETS
                    ],
                )

    def test_twins(self):
        self.assertEqual({twin["measures"]: twin["name"] for twin in self.table["twins"]}, TWINS)
        for twin in self.table["twins"]:
            with self.subTest(twin=twin["name"]):
                self.assertEqual(twin["target"], DELIVERABLES[twin["measures"]].target)
                self.assertEqual(twin["refusal_status"], TWIN_REFUSED_STATUS)
                self.assertIn(
                    twin["file"], ("measure/" + twin["name"], "measure/" + twin["name"] + ".exe")
                )
                self.assertTrue(os.path.isfile(os.path.join(self.build, twin["file"])))

    def test_files_are_the_executables(self):
        for entry in self.table["deliverables"]:
            with self.subTest(deliverable=entry["name"]):
                self.assertFalse(os.path.isabs(entry["file"]))
                name = os.path.basename(entry["file"])
                self.assertIn(name, (entry["name"], entry["name"] + ".exe"))
                self.assertTrue(os.path.isfile(os.path.join(self.build, entry["file"])))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[0])
    TABLE = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

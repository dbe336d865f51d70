"""usage: product_table_test.py BUILD_DIR

The report's reader of the product table: this build's table gives every
deliverable of the source tree with an executable that is there, and tables
that are damaged or hostile are refused with a message, never read."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from reporting import parse  # noqa: E402

GOOD = {
    "name": "tavik-ext",
    "file": "bin/tavik-ext",
    "plan": "extended",
    "introduction": False,
    "runtime": "shared",
    "target": "baseline",
    "gate": "none",
    "manifest": False,
}


def table(**changes):
    entry = dict(GOOD, **changes)
    return json.dumps({"deliverables": [{k: v for k, v in entry.items() if v is not None}]})


# (what is wrong, the table's text, what the refusal says)
DAMAGED = [
    ("not JSON", '{"deliverables": [', "not JSON"),
    ("no list", '{"deliverables": {}}', "no list of deliverables"),
    ("empty list", '{"deliverables": []}', "no list of deliverables"),
    ("unknown plan", table(plan="fast"), "plan 'fast'"),
    ("boolean as text", table(manifest="false"), "manifest 'false'"),
    ("unknown field", table(colour="red"), "fields"),
    ("missing field", table(gate=None), "fields"),
    ("absolute file", table(file="/bin/sh"), "not one in the build folder"),
    ("file outside", table(file="../../bin/sh"), "not one in the build folder"),
    ("name of a path", table(name="../tavik"), "without a deliverable's name"),
    ("named twice", json.dumps({"deliverables": [GOOD, GOOD]}), "named twice"),
    ("too large", " " * (parse.PRODUCT_TABLE_LIMIT + 1), "larger than"),
]


class ProductTable(unittest.TestCase):
    def test_this_build(self):
        executables = parse.build_products(BUILD_DIR)
        self.assertEqual(list(executables), parse.DELIVERABLES)
        for deliverable, path in executables.items():
            with self.subTest(deliverable=deliverable):
                self.assertTrue(os.path.isfile(path), path)

    def test_damaged_tables_are_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, parse.PRODUCT_TABLE)
            for fault, text, message in DAMAGED:
                with self.subTest(fault=fault):
                    with open(path, "w") as file:
                        file.write(text)
                    with self.assertRaisesRegex(parse.ProductTableError, message):
                        parse.read_product_table(path)
            with open(path, "w") as file:
                file.write(table())
            self.assertEqual(parse.read_product_table(path), [parse.Product(**GOOD)])

    def test_a_table_that_is_not_a_regular_file_is_not_read(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, parse.PRODUCT_TABLE)
            os.mkfifo(fifo)
            with self.assertRaisesRegex(parse.ProductTableError, "not a regular file"):
                parse.read_product_table(fifo)
            with self.assertRaisesRegex(parse.ProductTableError, "cannot be opened"):
                parse.read_product_table(os.path.join(folder, "absent.json"))

    def test_a_table_of_other_deliverables_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, parse.PRODUCT_TABLE), "w") as file:
                file.write(table())
            with self.assertRaisesRegex(parse.ProductTableError, "other deliverables"):
                parse.build_products(folder)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[0])
    BUILD_DIR = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

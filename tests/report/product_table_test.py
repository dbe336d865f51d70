"""usage: product_table_test.py BUILD_DIR

The report's reader of the product table: this build's table gives every
deliverable of the source tree with an executable that is there, and each
gated one's measurement twin, and tables that are damaged or hostile are
refused with a message, never read."""

import json
import os
import sys
import tempfile
import unittest

from reporting import parse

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
GATED = dict(
    GOOD,
    name="tavik-ext-avx",
    file="bin/tavik-ext-avx",
    target="avx",
    gate="avx",
    twin="twin-ext-avx",
)
TWIN = {
    "name": "twin-ext-avx",
    "file": "measure/twin-ext-avx",
    "measures": "tavik-ext-avx",
    "target": "avx",
    "refusal_status": 3,
}


def table(twin_changes=None, **changes):
    """A table of GOOD with changes (None removes a field) and, with
    twin_changes, of GATED and its twin with those changes."""
    entry = dict(GOOD, **changes)
    deliverables = [{k: v for k, v in entry.items() if v is not None}]
    twins = []
    if twin_changes is not None:
        deliverables.append(GATED)
        twins.append(dict(TWIN, **twin_changes))
    return json.dumps({"deliverables": deliverables, "twins": twins})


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
    ("file outside from within", table(file="bin/../../../x"), "not one in the build folder"),
    ("name of a path", table(name="../tavik"), "without a proper name"),
    ("named twice", json.dumps({"deliverables": [GOOD, GOOD], "twins": []}), "named twice"),
    ("no twins", json.dumps({"deliverables": [GOOD]}), "no list of twins"),
    ("twin missing", json.dumps({"deliverables": [GATED], "twins": []}), "not every twin"),
    ("gated without twin", table(gate="avx", target="avx"), "fields"),
    ("twin of another", table({"measures": "tavik-ext"}), "no twin of tavik-ext"),
    ("twin of a list", table({"measures": ["tavik-ext-avx"]}), "no twin of"),
    ("twin of an object", table({"measures": {"name": "tavik-ext-avx"}}), "no twin of"),
    ("twin of another target", table({"target": "sse42"}), "no twin of"),
    ("twin named as a deliverable", table({"name": "tavik-ext-avx"}), "without a proper name"),
    ("twin's file outside", table({"file": "/usr/bin/env"}), "not one in the build folder"),
    ("twin ends like a run", table({"refusal_status": 0}), "refusal status 0"),
    ("twin ends like the gate", table({"refusal_status": 1}), "refusal status 1"),
    ("twin's status as text", table({"refusal_status": "3"}), "refusal status 3"),
    ("too large", " " * (parse.PRODUCT_TABLE_LIMIT + 1), "larger than"),
]


class ProductTable(unittest.TestCase):
    def test_this_build(self):
        executables, twins = parse.build_products(BUILD_DIR)
        self.assertEqual(list(executables), parse.DELIVERABLES)
        self.assertEqual(set(twins), set(parse.DELIVERABLES))
        paths = list(executables.items()) + [(t.name, t.file) for t in twins.values()]
        for name, path in paths:
            with self.subTest(executable=name):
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
                file.write(table({}))
            self.assertEqual(
                parse.read_product_table(path),
                (
                    [parse.Product(**GOOD), parse.Product(**GATED)],
                    {"tavik-ext-avx": parse.Twin(**TWIN)},
                ),
            )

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

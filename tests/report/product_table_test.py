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

import product_tables
from reporting.reading import parse

SETTINGS = {
    "name": "tavik-ext",
    "plan": "extended",
    "introduction": False,
    "runtime": "shared",
    "target": "baseline",
    "gate": "none",
    "manifest": False,
}
GOOD = product_tables.build_entry(SETTINGS)
GATED = product_tables.build_entry(
    dict(SETTINGS, name="tavik-ext-avx", target="avx", gate="avx"), twin="twin-ext-avx"
)
MEASUREMENT = GOOD["measurements"][4]
PLACEMENT = GOOD["placements"][1]
TWIN = {
    "name": "twin-ext-avx",
    "file": "measure/twin-ext-avx",
    "measures": "tavik-ext-avx",
    "target": "avx",
    "refusal_status": 3,
}


def measured(*measurements, **changes):
    """GOOD's measurements with one more, MEASUREMENT with changes (None
    removes a field), or the given ones."""
    if not measurements:
        measurements = GOOD["measurements"] + [
            {k: v for k, v in dict(MEASUREMENT, **changes).items() if v is not None}
        ]
    return table(measurements=list(measurements))


def placed(*placements, **changes):
    """GOOD's placements with one more, PLACEMENT with changes, or the given ones."""
    if not placements:
        placements = GOOD["placements"] + [dict(PLACEMENT, **changes)]
    return table(placements=list(placements))


def expected(entry):
    """The Product the reader makes of an entry."""
    return parse.Product(
        **dict(
            entry,
            measurements=tuple(parse.Measurement(**m) for m in entry["measurements"]),
            placements=tuple(parse.PlacementTwin(**p) for p in entry["placements"]),
        )
    )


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
    ("no measurements", table(measurements=None), "fields"),
    ("measurements of an object", table(measurements={}), "not a list of 1 to"),
    ("no measurement", table(measurements=[]), "not a list of 1 to"),
    ("too many measurements", measured(*[MEASUREMENT] * 65), "not a list of 1 to 64"),
    ("measurement of a text", measured("sum_abs"), "measurement sum_abs"),
    ("measurement without a kernel", measured(kernel=None), "measurement"),
    ("measurement with another field", measured(colour="red"), "measurement"),
    ("label too short", measured(label="abs Unroll(0):"), "measurement"),
    ("label without its colon", measured(label="abs    Unroll(0)          "), "measurement"),
    ("label of another function", measured(function="absx"), "measurement"),
    ("label with a control", measured(label="abs    Unroll(0)\x1b        :"), "measurement"),
    ("label of a number", measured(label=26), "measurement"),
    ("label without a group", measured(label="_abs64" + " " * 19 + ":"), "measurement"),
    ("kernel of a path", measured(kernel="../sum_abs"), "measurement"),
    ("group of a path", measured(group="../x"), "measurement"),
    ("function of a number", measured(function=64), "measurement"),
    ("label measured twice", measured(kernel="sum_other"), "label twice"),
    ("kernel measured twice", measured(label="_abs64 Unroll: other     :"), "kernel twice"),
    ("no placements", table(placements=None), "fields"),
    ("no placement", table(placements=[]), "not a list of 1 to"),
    ("offset of a text", placed(PLACEMENT | {"offset": "16"}), "placement twin"),
    ("offset below 0", placed(offset=-16), "placement twin"),
    ("offset beyond", placed(offset=parse.OFFSET_LIMIT + 16), "placement twin"),
    ("offsets not rising", placed(offset=0), "placement twin"),
    ("placement's file outside", placed(offset=64, file="../x"), "placement twin"),
    ("placement without a file", placed({"offset": 0}), "placement twin"),
]


class ProductTable(unittest.TestCase):
    def test_this_build(self):
        build = parse.build_products(BUILD_DIR)
        executables, twins = build.executables, build.twins
        self.assertEqual(list(executables), parse.deliverables())
        self.assertEqual(set(twins), set(parse.deliverables()))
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
                    [expected(GOOD), expected(GATED)],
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

    def test_plans_that_do_not_agree_are_refused(self):
        def rename_first_kernel(entries):
            for entry in entries:
                entry["measurements"][0]["kernel"] = "sum_other"

        def another_group_text(entries):
            for entry in entries[3:]:
                entry["measurements"][4]["label"] = "_abs64 Unroll(1)         :"

        # (what differs, how a build's table of the source tree's deliverables
        # is changed, what the refusal says), after this build's table was read
        cases = [
            ("the basic plan within a build", lambda e: e[0]["measurements"].pop(), "basic plan"),
            ("the offsets within a build", lambda e: e[0]["placements"].pop(), "offsets"),
            ("a group's text", another_group_text, "the group unroll0 has two texts"),
            ("a kernel between builds", rename_first_kernel, "other plans than those of"),
            (
                "an offset between builds",
                lambda entries: [entry["placements"].pop() for entry in entries],
                "other plans than those of",
            ),
        ]
        this_build = parse.build_products(BUILD_DIR).plans
        for fault, change, message in cases:
            with self.subTest(fault=fault), tempfile.TemporaryDirectory() as folder:
                product_tables.write_build_table(folder, parse.source_catalogue().products)
                path = os.path.join(folder, parse.PRODUCT_TABLE)
                with open(path) as file:
                    document = json.load(file)
                change(document["deliverables"])
                with open(path, "w") as file:
                    json.dump(document, file)
                with self.assertRaisesRegex(parse.ProductTableError, message):
                    parse.same_plans([this_build, parse.build_products(folder).plans])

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

"""The plans as the tests expect them, written out here, and the product
tables of fake builds made of them: each deliverable with its file, its
measurement twin, the measurements of its plan and its placement twins, as a
build writes them."""

import json
import os
import tempfile


def measurement(label, function, group, kernel):
    return {"label": label, "function": function, "group": group, "kernel": kernel}


BASIC_MEASUREMENTS = [
    measurement("_abs64 Unroll: default   :", "_abs64", "default", "sum_abs64"),
    measurement("absx64 Unroll: default   :", "absx64", "default", "sum_absx64"),
    measurement("abs    Unroll: default   :", "abs", "default", "sum_abs"),
    measurement("absx   Unroll: default   :", "absx", "default", "sum_absx"),
]
MEASUREMENTS = {
    "basic": BASIC_MEASUREMENTS,
    "extended": BASIC_MEASUREMENTS
    + [
        measurement("_abs64 Unroll(0)         :", "_abs64", "unroll0", "sum_abs64_unroll0"),
        measurement("absx64 Unroll(0)         :", "absx64", "unroll0", "sum_absx64_unroll0"),
        measurement("abs    Unroll(0)         :", "abs", "unroll0", "sum_abs_unroll0"),
        measurement("absx   Unroll(0)         :", "absx", "unroll0", "sum_absx_unroll0"),
        measurement("_abs64 Unroll(0) novector:", "_abs64", "novector", "sum_abs64_novector"),
        measurement("absx64 Unroll(0) novector:", "absx64", "novector", "sum_absx64_novector"),
        measurement("abs    Unroll(0) novector:", "abs", "novector", "sum_abs_novector"),
        measurement("absx   Unroll(0) novector:", "absx", "novector", "sum_absx_novector"),
    ],
}
OFFSETS = (0, 16, 32, 48)
SETTINGS = ("name", "plan", "introduction", "runtime", "target", "gate", "manifest")


def settings_of(product):
    """A deliverable's settings from a dict or the report's Product."""
    return product if isinstance(product, dict) else vars(product)


def build_entry(product, file=None, twin=None, suffix=""):
    """A deliverable's entry in a build's table."""
    settings = settings_of(product)
    name = settings["name"]
    entry = {key: settings[key] for key in SETTINGS}
    entry["file"] = file or f"bin/{name}{suffix}"
    if twin:
        entry["twin"] = twin
    entry["measurements"] = MEASUREMENTS[settings["plan"]]
    entry["placements"] = [
        {"offset": offset, "file": f"measure/placement-{offset}-{name}{suffix}"}
        for offset in OFFSETS
    ]
    return entry


def twin_entry(product, status=3, suffix=""):
    """The entry of a deliverable's measurement twin in a build's table."""
    settings = settings_of(product)
    name = "twin" + settings["name"].removeprefix("tavik")
    return {
        "name": name,
        "file": f"measure/{name}{suffix}",
        "measures": settings["name"],
        "target": settings["target"],
        "refusal_status": status,
    }


def write_table(build_dir, deliverables, twins=()):
    """Writes a build's table of the entries deliverables and twins."""
    with open(os.path.join(build_dir, "deliverables.json"), "w") as table:
        json.dump({"deliverables": list(deliverables), "twins": list(twins)}, table)


def write_build_table(build_dir, products, every_twin=False):
    """Writes the table of a build of the products, each with its file in
    bin/, and with the measurement twins of the gated ones, or of all."""
    twins = [twin_entry(p) for p in products if every_twin or settings_of(p)["gate"] != "none"]
    twin_of = {t["measures"]: t["name"] for t in twins}
    entries = [build_entry(p, twin=twin_of.get(settings_of(p)["name"])) for p in products]
    write_table(build_dir, entries, twins)


def plans(parse):
    """The plans of a build's table of the source tree's deliverables, as
    the report's parse module reads them."""
    with tempfile.TemporaryDirectory() as build:
        write_build_table(build, parse.source_catalogue().products, every_twin=True)
        return parse.build_products(build).plans

"""The fixed results that the tests of the report's files render: two
toolchains; gcc with a basic-plan deliverable run once, a faster one, and an
extended one run three times with one measurement spreading (its mean
differs from its median), and a refused one; clang with a failed deliverable
and, last, one with figures. Helpers read the files back as a user reads
them. usage: from fixed_report import Written, table_after"""

import csv
import json
import os
import struct
import tempfile
import unittest

from as_read import joined
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate
from reporting.machine import calibrate
from reporting.reading import loops, parse
from reporting.writing import render
from reporting.runs import run

HERE = os.path.dirname(os.path.abspath(__file__))

RATIO = 1.25
SPREADING = "abs    Unroll(0)         :"
# The spreading measurement's three runs: mean 0.6833, median 0.60.
SPREADING_RUNS = [0.50, 0.60, 0.95]
REFUSAL = parse.REFUSED + ": Fatal Error: This program was not built to run in your system."


def figures(toolchain, deliverable, run, base):
    return figures_outcome(
        toolchain,
        deliverable,
        run,
        lambda index, m: (
            SPREADING_RUNS[run - 1] if m.label == SPREADING else round(base + index / 100, 2)
        ),
        RATIO,
    )


OUTCOMES = [
    figures("gcc", "tavik", 1, 0.75),
    figures("gcc", "tavik-dyn", 1, 0.25),
    *[figures("gcc", "tavik-ext", run, 0.50) for run in (1, 2, 3)],
    *[parse.Outcome("gcc", "tavik-ext-avx", run, parse.Kind.REFUSED, REFUSAL) for run in (1, 2, 3)],
    parse.Outcome("clang", "tavik-dyn", 1, parse.Kind.FAILED, "clang tavik-dyn crashed (SIGSEGV)"),
    figures("clang", "tavik", 1, 0.60),
]
# What the runs held while they measured: the binding everywhere, the
# priority in gcc's tavik-ext only.
for outcome in OUTCOMES:
    if outcome.kind == parse.Kind.FIGURES:
        outcome.conditions = run.Conditions(
            True, [0], -20 if outcome.deliverable == "tavik-ext" else 0
        )
TOOLCHAINS = ["gcc", "clang"]
MACHINE = calibrate.Machine(
    model="Test CPU",
    vendor="AuthenticAMD",
    family="25",
    model_number="1",
    stepping="1",
    flags_present=["sse2", "avx", "hypervisor"],
    flags_missing=["constant_tsc"],
    governor=None,
    busy_percent=1.0,
)
CALIBRATION = calibrate.Calibration(
    ratio=RATIO,
    minimum=1.24,
    maximum=1.26,
    spread_percent=1.6,
    tsc_mhz=2500.0,
    rounds=[1.24, 1.25, 1.26],
    hypervisor="KVMKVMKVM",
)
CONTEXT = {
    "date": "2026-01-02T03:04:05+00:00",
    "host": "bench-1",
    "commit": "0123456789abcdef",
    "modified": True,
    "kernel": "Linux 6.1.0",
    "toolchains": {"gcc": {"compiler": "g++-12 (Debian) 12.2.0", "linker": "GNU ld 2.40"}},
    "wine": None,
}


def table_rows(table):
    return [
        [cell.strip() for cell in line.strip("|").split("|")]
        for line in table.splitlines()
        if line.startswith("|") and not line.startswith("|-")
    ]


def all_results():
    return [r for o in OUTCOMES for r in o.results]


def png_size(path):
    with open(path, "rb") as image:
        head = image.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG file"
    return struct.unpack(">II", head[16:24])


def section(text, heading, level="###"):
    """The text under a heading, up to the next heading of its level or above."""
    start = text.index(heading + "\n")
    rest = text[start + len(heading) + 1 :]
    ends = [rest.find("\n" + "#" * n + " ") for n in range(1, len(level) + 1)]
    ends = [end for end in ends if end >= 0]
    return rest[: min(ends)] if ends else rest


def table_after(text, title):
    """The rows of the first table after a line."""
    lines = text[text.index(title) :].splitlines()[1:]
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("|")), len(lines))
    return table_rows("\n".join(lines[start:end]))


def kernels_of(deliverable, folded=()):
    """Analysed loops for a plan; the kernels in folded share the first one's function."""
    loop = loops.Loop(0x1000, 0x1010, [], elements=4, lanes=4, step_how="test")
    found = []
    for index, m in enumerate(PLANS.of[deliverable]):
        address = 0x1000 + 0x100 * index
        if m.kernel in folded:
            address = 0x1000 + 0x100 * [k.kernel for k in PLANS.of[deliverable]].index(folded[0])
        found.append(
            loops.KernelLoop(
                m.kernel,
                address,
                [k for k in folded if k != m.kernel] if m.kernel in folded else [],
                [loop],
                loop,
                2.0,
            )
        )
    return found


KERNELS = {
    ("gcc", "tavik"): kernels_of("tavik"),
    ("gcc", "tavik-ext"): kernels_of("tavik-ext", folded=("sum_abs", "sum_absx")),
}


def read_csv(path):
    with open(path, newline="") as source:
        return [
            parse.Result(
                row["toolchain"],
                row["deliverable"],
                int(row["run"]),
                row["label"],
                row["function"],
                row["group"],
                float(row["clocks"]),
                float(row["ns"]),
                row["kernel"],
            )
            for row in csv.DictReader(source)
        ]


def read_json_results(path):
    with open(path) as source:
        return [result_of(row) for row in json.load(source)["results"]]


def result_of(row):
    """A Result as results.json writes it, without the figures it derives."""
    derived = ("core_cycles", "clocks_full", "core_cycles_quartile", "call_spread_percent")
    fields = {k: v for k, v in row.items() if k not in derived}
    calls = fields.pop("calls")
    if calls:
        calls = parse.Calls(**{**calls, "tsc": tuple(calls["tsc"]), "qpc": tuple(calls["qpc"])})
    return parse.Result(**fields, calls=calls)


class Written(unittest.TestCase):
    """The fixed results' report written into a folder, for the tests of its
    files; with_chart: whether the chart is drawn."""

    with_chart = False

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        found = calibrate.warnings(MACHINE, CALIBRATION)
        report = aggregate.Report(
            toolchains=TOOLCHAINS,
            outcomes=OUTCOMES,
            plans=PLANS,
            machine=MACHINE,
            calibration=CALIBRATION,
            mcpu="znver3",
            warnings=found,
            loops=KERNELS,
            repeat=3,
            notes=["mingw skipped: wine is not installed (apt-get install wine wine64)"],
            context=CONTEXT,
        )
        rendered = render.write_report(cls.folder.name, report, cls.with_chart)
        cls.summary, cls.names = rendered.summary, rendered.names
        cls.text = cls.read("report.md")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.folder.name, name)) as source:
            text = source.read()
        return joined(text) if name.endswith(".md") else text

"""The plans of the six deliverables and the parser of a deliverable's output.

A run ends in one of three outcomes: figures (every result line of its plan,
in plan order), refused (the processor gate's four-line refusal with exit
status 1), or failed (a crash, another exit status, or output that is not
what the plan makes the deliverable print)."""

import dataclasses
import enum
import functools
import json
import os
import re
import signal
from dataclasses import dataclass, field

from . import errors, files

FUNCTIONS = ["_abs64", "absx64", "abs", "absx"]
KERNEL_OF_FUNCTION = {
    "_abs64": "sum_abs64",
    "absx64": "sum_absx64",
    "abs": "sum_abs",
    "absx": "sum_absx",
}
# Directive group: name in the results, text in the label, suffix of the kernel.
GROUPS = [
    ("default", "Unroll: default   ", ""),
    ("unroll0", "Unroll(0)         ", "_unroll0"),
    ("novector", "Unroll(0) novector", "_novector"),
]


@dataclass(frozen=True)
class Measurement:
    label: str
    function: str
    group: str
    kernel: str


EXTENDED_PLAN = [
    Measurement(f"{function:<7}{text}:", function, group, KERNEL_OF_FUNCTION[function] + suffix)
    for group, text, suffix in GROUPS
    for function in FUNCTIONS
]
BASIC_PLAN = EXTENDED_PLAN[:4]

PLANS = {"basic": BASIC_PLAN, "extended": EXTENDED_PLAN}


def short_label(label):
    """A measurement's label without the program's padding and colon."""
    return " ".join(label.removesuffix(":").split())


# The product table: the deliverables and their settings, which CMake reads
# from the source tree and each build writes out with its executables' files.
PRODUCT_TABLE = "deliverables.json"
SOURCE_PRODUCT_TABLE = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "variants", PRODUCT_TABLE)
)
PRODUCT_TABLE_LIMIT = 1 << 16
SETTINGS = {
    "plan": tuple(PLANS),
    "introduction": (True, False),
    "runtime": ("static", "shared"),
    "target": ("baseline", "sse42", "avx"),
    "gate": ("none", "sse42", "avx"),
    "manifest": (True, False),
}
NAME = re.compile(r"tavik[-a-z0-9]*")
TWIN_NAME = re.compile(r"twin[-a-z0-9]*")


@dataclass(frozen=True)
class Product:
    name: str
    plan: str
    introduction: bool
    runtime: str
    target: str
    gate: str
    manifest: bool
    file: str = ""  # relative to the build folder; only in a build's table
    twin: str = ""  # the deliverable's measurement twin; only in a build's table


@dataclass(frozen=True)
class Twin:
    """A gated deliverable's measurement twin: its measured code with an entry
    that checks only the features the code needs, and ends with
    refusal_status where one is missing."""

    name: str
    file: str
    measures: str
    target: str
    refusal_status: int


class ProductTableError(errors.ReportError):
    status = errors.USAGE


def read_table_file(path):
    """The JSON of a product table; it must be a regular file of bounded size."""
    try:
        data = files.read_regular(path, PRODUCT_TABLE_LIMIT)
    except files.Unreadable as why:
        raise ProductTableError(f"{path} {why}") from None
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ProductTableError(f"{path}: not JSON ({error})") from None


def named_entry(path, entry, pattern, keys):
    if (
        not isinstance(entry, dict)
        or not isinstance(entry.get("name"), str)
        or not pattern.fullmatch(entry["name"])
    ):
        raise ProductTableError(f"{path}: an entry without a proper name: {str(entry)[:80]}")
    if set(entry) != keys:
        raise ProductTableError(
            f"{path}: {entry['name']} has the fields {sorted(entry)}, not {sorted(keys)}"
        )
    if "file" in keys:
        file = entry["file"]
        if (
            not isinstance(file, str)
            or os.path.isabs(file)
            or ".." in file.split("/")
            or "\0" in file
        ):
            raise ProductTableError(
                f"{path}: {entry['name']} has the file {str(file)[:80]!r},"
                " not one in the build folder"
            )
    return entry


def product(path, entry, in_build):
    keys = {"name", *SETTINGS} | ({"file"} if in_build else set())
    # A gated deliverable must have its twin; the others have theirs for --cpu.
    if (
        in_build
        and isinstance(entry, dict)
        and (entry.get("gate") not in (None, "none") or "twin" in entry)
    ):
        keys.add("twin")
    named_entry(path, entry, NAME, keys)
    for setting, values in SETTINGS.items():
        if not any(
            entry[setting] is value or (isinstance(value, str) and entry[setting] == value)
            for value in values
        ):
            raise ProductTableError(f"{path}: {entry['name']} has the {setting} {entry[setting]!r}")
    if "twin" in keys and not (
        isinstance(entry["twin"], str) and TWIN_NAME.fullmatch(entry["twin"])
    ):
        raise ProductTableError(f"{path}: {entry['name']} has the twin {str(entry['twin'])[:80]!r}")
    return Product(**entry)


def twin(path, entry, products):
    named_entry(path, entry, TWIN_NAME, {"name", "file", "measures", "target", "refusal_status"})
    measured = products.get(entry["measures"]) if isinstance(entry["measures"], str) else None
    if measured is None or measured.twin != entry["name"] or measured.target != entry["target"]:
        raise ProductTableError(
            f"{path}: {entry['name']} is no twin of {str(entry['measures'])[:80]}"
        )
    status = entry["refusal_status"]
    if type(status) is not int or not 2 <= status <= 125:
        raise ProductTableError(
            f"{path}: {entry['name']} has the refusal status {str(status)[:20]}"
        )
    return Twin(**entry)


def read_product_table(path, in_build=True):
    """The deliverables of a product table, in its order, and the twins of a
    build's table by the deliverable they measure; ProductTableError says what
    is wrong with it."""
    table = read_table_file(path)
    entries = table.get("deliverables") if isinstance(table, dict) else None
    if not isinstance(entries, list) or not entries:
        raise ProductTableError(f"{path}: no list of deliverables")
    products = [product(path, entry, in_build) for entry in entries]
    by_name = {p.name: p for p in products}
    if len(by_name) != len(products):
        raise ProductTableError(f"{path}: a deliverable named twice")
    twins = {}
    if in_build:
        entries = table.get("twins")
        if not isinstance(entries, list):
            raise ProductTableError(f"{path}: no list of twins")
        twins = {t.measures: t for t in (twin(path, entry, by_name) for entry in entries)}
        if set(twins) != {p.name for p in products if p.twin}:
            raise ProductTableError(f"{path}: not every twin is listed once")
    return products, twins


def build_products(build_dir):
    """The deliverables of a build with their executables' paths, and their
    twins by the deliverable they measure, with the twins' paths, as the build
    wrote them; the deliverables must be the source tree's."""
    path = os.path.join(build_dir, PRODUCT_TABLE)
    products, twins = read_product_table(path)
    source = source_catalogue().products
    if [(p.name, p.plan) for p in products] != [(p.name, p.plan) for p in source]:
        raise ProductTableError(f"{path}: other deliverables than the source tree's; build again")
    executables = {p.name: os.path.join(build_dir, p.file) for p in products}
    twins = {
        name: dataclasses.replace(t, file=os.path.join(build_dir, t.file))
        for name, t in twins.items()
    }
    return executables, twins


@dataclass(frozen=True)
class Catalogue:
    products: list[Product]
    deliverables: list[str]
    plan_of: dict[str, list[Measurement]]
    # Only these carry the processor gate, so only these can be refused.
    gated: set[str]


@functools.cache
def source_catalogue() -> Catalogue:
    """The source tree's deliverables, read on first use, so that importing
    this module reads nothing and a damaged table fails where it is used, as
    a ProductTableError."""
    products, _ = read_product_table(SOURCE_PRODUCT_TABLE, in_build=False)
    return Catalogue(
        products=products,
        deliverables=[p.name for p in products],
        plan_of={p.name: PLANS[p.plan] for p in products},
        gated={p.name for p in products if p.gate != "none"},
    )


CATALOGUE_NAMES = {
    "SOURCE_PRODUCTS": "products",
    "DELIVERABLES": "deliverables",
    "PLAN_OF": "plan_of",
    "GATED": "gated",
}


def __getattr__(name):
    """SOURCE_PRODUCTS, DELIVERABLES, PLAN_OF and GATED: the source catalogue's."""
    if name in CATALOGUE_NAMES:
        return getattr(source_catalogue(), CATALOGUE_NAMES[name])
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


WARMUP_MESSAGE = "Kern fuer Turbo Mode ein paar s hochfahren"
START_MESSAGE = "ok, Messung startet"
RESULT_LINE = re.compile(
    r"(?P<label>.{26}) (?P<clocks>-?\d+\.\d{2}) Clocks (?P<ns>-?\d+\.\d{6}) ns"
)
GATE_STATUS = 1
REFUSED = "refused by the processor gate"
# What a message quotes of a program's output.
QUOTE_LIMIT = 200


class Kind(enum.Enum):
    FIGURES = "figures"
    REFUSED = "refused"
    FAILED = "failed"


@dataclass
class Result:
    toolchain: str
    deliverable: str
    run: int
    label: str
    function: str
    group: str
    clocks: float
    ns: float
    kernel: str = ""
    gate: str = ""  # twins.GATE where the deliverable's twin measured it


@dataclass
class Outcome:
    toolchain: str
    deliverable: str
    run: int
    kind: Kind
    message: str = ""
    results: list = field(default_factory=list)
    seconds: float | None = None
    conditions: object = None  # run.Conditions, where they could be read
    status: int | None = None  # the exit status, where it ended by itself
    error: str = ""  # the tail of its standard error
    gate: str = ""  # twins.GATE where the deliverable's twin ran in its place


class OutputError(Exception):
    pass


def quote(line):
    """A line of a program's output, cut to a length a message can hold."""
    return line if len(line) <= QUOTE_LIMIT else line[:QUOTE_LIMIT] + f"… ({len(line)} characters)"


def describe_status(status):
    """A process status as subprocess gives it: negative for a signal."""
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"crashed ({name})"
    return f"ended with exit status {status}"


def gate_refusal_texts(text):
    """The texts between the blank first and last lines of a processor gate's
    refusal, or None where the output has not that form. The texts may come
    from a localised library, whose messages may span several lines."""
    lines = text.split("\n")
    if lines.pop() != "" or len(lines) < 4 or lines[0] != "" or lines[-1] != "":
        return None
    if WARMUP_MESSAGE in lines:
        return None
    return [line for line in lines[1:-1] if line]


def parse_result_lines(deliverable, text):
    """The measurements' figures from a complete run's standard output, in
    plan order; OutputError names the deliverable and the offending line."""
    plan = source_catalogue().plan_of[deliverable]
    lines = text.split("\n")
    last = lines.pop()
    cut = last != ""
    if cut:
        lines.append(last)
    if START_MESSAGE not in lines:
        raise OutputError(f"{deliverable}: no line '{START_MESSAGE}' in its output")
    first = lines.index(START_MESSAGE) + 1
    if WARMUP_MESSAGE not in lines[:first]:
        raise OutputError(f"{deliverable}: no line '{WARMUP_MESSAGE}' before '{START_MESSAGE}'")
    figures = []
    for number, line in enumerate(lines[first:], start=first + 1):
        if len(figures) == len(plan):
            raise OutputError(
                f"{deliverable}: line {number} follows the last result line: '{quote(line)}'"
            )
        if cut and number == len(lines):
            raise OutputError(
                f"{deliverable}: line {number} is cut off (no line end): '{quote(line)}'"
            )
        match = RESULT_LINE.fullmatch(line)
        if not match:
            raise OutputError(f"{deliverable}: line {number} is not a result line: '{quote(line)}'")
        expected = plan[len(figures)]
        if match["label"] != expected.label:
            raise OutputError(
                f"{deliverable}: line {number} has the label '{match['label']}'"
                f" where the plan has '{expected.label}': '{quote(line)}'"
            )
        figures.append((expected, float(match["clocks"]), float(match["ns"])))
    if len(figures) < len(plan):
        raise OutputError(
            f"{deliverable}: the output ends after {len(figures)} of {len(plan)} result lines"
        )
    return figures


def parse_run(toolchain, deliverable, run, status, text):
    """The outcome of one run from its exit status and standard output."""
    outcome = Outcome(toolchain, deliverable, run, Kind.FAILED)
    texts = (
        gate_refusal_texts(text)
        if deliverable in source_catalogue().gated and status == GATE_STATUS
        else None
    )
    if texts is not None:
        outcome.kind = Kind.REFUSED
        outcome.message = REFUSED + ": " + quote(" ".join(texts))
        return outcome
    if status != 0:
        outcome.message = f"{toolchain} {deliverable} {describe_status(status)}"
        if status == GATE_STATUS:
            outcome.message += (
                " without the processor gate's refusal"
                if deliverable in source_catalogue().gated
                else ", although it has no processor gate"
            )
        return outcome
    try:
        figures = parse_result_lines(deliverable, text)
    except OutputError as error:
        outcome.message = f"{toolchain} {error}"
        return outcome
    outcome.kind = Kind.FIGURES
    outcome.results = [
        Result(toolchain, deliverable, run, m.label, m.function, m.group, clocks, ns, m.kernel)
        for m, clocks, ns in figures
    ]
    return outcome

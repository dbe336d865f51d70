"""The product tables, the plans their builds give, and the parser of a
deliverable's output.

A run ends in one of three outcomes: figures (every result line of its plan,
in plan order), refused (the processor gate's four-line refusal with exit
status 1), or failed (a crash, another exit status, or output that is not
what the plan makes the deliverable print)."""

import collections
import dataclasses
import enum
import functools
import json
import os
import re
import signal
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, NamedTuple

from .. import errors
from . import files
from .number_text import read_number

if TYPE_CHECKING:
    from ..runs.run import Conditions


@dataclass(frozen=True)
class Measurement:
    label: str
    function: str
    group: str
    kernel: str


def short_label(label: str) -> str:
    """A measurement's label without the program's padding and colon."""
    return " ".join(label.removesuffix(":").split())


def group_text(measurement: Measurement) -> str:
    """The text of a measurement's directive group, as its label gives it."""
    return short_label(measurement.label).removeprefix(measurement.function).strip()


@dataclass(frozen=True)
class PlacementTwin:
    """A placement twin: the deliverable's measured code moved by offset bytes."""

    offset: int
    file: str


# The product table: the deliverables and their settings, which CMake reads
# from the source tree and each build writes out with its executables' files.
PRODUCT_TABLE = "deliverables.json"
SOURCE_PRODUCT_TABLE = os.path.normpath(
    os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "variants", PRODUCT_TABLE
    )
)
PRODUCT_TABLE_LIMIT = 1 << 16
SETTINGS = {
    "plan": ("basic", "extended"),
    "introduction": (True, False),
    "runtime": ("static", "shared"),
    "target": ("baseline", "sse42", "avx"),
    "gate": ("none", "sse42", "avx"),
    "manifest": (True, False),
}
NAME = re.compile(r"tavik[-a-z0-9]*")
# A build's table gives each deliverable the measurements of its plan, as the
# list the kernels and plans are made of has them, and its placement twins.
LABEL = re.compile(r"[ -~]{25}:")
KERNEL = re.compile(r"sum_[a-z0-9_]{1,60}")
FUNCTION = re.compile(r"[_a-z0-9]{1,16}")
GROUP = re.compile(r"[a-z0-9]{1,16}")
MEASUREMENT_LIMIT = 64
PLACEMENT_LIMIT = 16
OFFSET_LIMIT = 4096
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
    # Only in a build's table: the executable's file, relative to the build
    # folder, its measurement twin, its plan's measurements and its
    # placement twins.
    file: str = ""
    twin: str = ""
    measurements: tuple[Measurement, ...] = ()
    placements: tuple[PlacementTwin, ...] = ()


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


def read_table_file(path: str) -> object:
    """The JSON of a product table; it must be a regular file of bounded size."""
    try:
        data = files.read_regular(path, PRODUCT_TABLE_LIMIT)
    except files.Unreadable as why:
        raise ProductTableError(f"{path} {why}") from None
    try:
        return json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise ProductTableError(f"{path}: not JSON ({error})") from None


def relative_file(file: object) -> bool:
    return (
        isinstance(file, str)
        and bool(file)
        and not os.path.isabs(file)
        and ".." not in file.split("/")
        and "\0" not in file
    )


def named_entry(path: str, entry: object, pattern: re.Pattern, keys: set[str]) -> dict:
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
    if "file" in keys and not relative_file(entry["file"]):
        raise ProductTableError(
            f"{path}: {entry['name']} has the file {str(entry['file'])[:80]!r},"
            " not one in the build folder"
        )
    return entry


def listed(path: str, name: str, entry: dict, key: str, limit: int) -> list:
    items = entry[key]
    if not isinstance(items, list) or not 1 <= len(items) <= limit:
        raise ProductTableError(
            f"{path}: {name} has the {key} {str(items)[:80]}, not a list of 1 to {limit}"
        )
    return items


def measurements(path: str, name: str, entry: dict) -> tuple[Measurement, ...]:
    """A deliverable's measurements, in its plan's order, each with a label
    the result lines can carry and the function in its first columns."""
    found = []
    patterns = {"label": LABEL, "function": FUNCTION, "group": GROUP, "kernel": KERNEL}
    for item in listed(path, name, entry, "measurements", MEASUREMENT_LIMIT):
        if (
            not isinstance(item, dict)
            or set(item) != set(patterns)
            or not all(
                isinstance(item[key], str) and pattern.fullmatch(item[key])
                for key, pattern in patterns.items()
            )
            or item["label"].split(" ", 1)[0] != item["function"]
            or not group_text(Measurement(**item))
        ):
            raise ProductTableError(f"{path}: {name} has the measurement {str(item)[:120]}")
        found.append(Measurement(**item))
    for key in ("label", "kernel"):
        if len({getattr(m, key) for m in found}) != len(found):
            raise ProductTableError(f"{path}: {name} measures a {key} twice")
    return tuple(found)


def placements(path: str, name: str, entry: dict) -> tuple[PlacementTwin, ...]:
    """A deliverable's placement twins, by rising offset."""
    found: list[PlacementTwin] = []
    for item in listed(path, name, entry, "placements", PLACEMENT_LIMIT):
        if (
            not isinstance(item, dict)
            or set(item) != {"offset", "file"}
            or type(item["offset"]) is not int
            or not 0 <= item["offset"] <= OFFSET_LIMIT
            or not relative_file(item["file"])
            or (found and item["offset"] <= found[-1].offset)
        ):
            raise ProductTableError(f"{path}: {name} has the placement twin {str(item)[:120]}")
        found.append(PlacementTwin(**item))
    return tuple(found)


def product(path: str, entry: object, in_build: bool) -> Product:
    keys = {"name", *SETTINGS} | ({"file", "measurements", "placements"} if in_build else set())
    # A gated deliverable must have its twin; the others have theirs for --cpu.
    if (
        in_build
        and isinstance(entry, dict)
        and (entry.get("gate") not in (None, "none") or "twin" in entry)
    ):
        keys.add("twin")
    fields = dict(named_entry(path, entry, NAME, keys))
    for setting, values in SETTINGS.items():
        if not any(
            fields[setting] is value or (isinstance(value, str) and fields[setting] == value)
            for value in values
        ):
            raise ProductTableError(
                f"{path}: {fields['name']} has the {setting} {str(fields[setting])[:80]!r}"
            )
    if "twin" in keys and not (
        isinstance(fields["twin"], str) and TWIN_NAME.fullmatch(fields["twin"])
    ):
        raise ProductTableError(
            f"{path}: {fields['name']} has the twin {str(fields['twin'])[:80]!r}"
        )
    if in_build:
        fields["measurements"] = measurements(path, fields["name"], fields)
        fields["placements"] = placements(path, fields["name"], fields)
    return Product(**fields)


def twin(path: str, entry: object, products: dict[str, Product]) -> Twin:
    fields = named_entry(
        path, entry, TWIN_NAME, {"name", "file", "measures", "target", "refusal_status"}
    )
    measured = products.get(fields["measures"]) if isinstance(fields["measures"], str) else None
    if measured is None or measured.twin != fields["name"] or measured.target != fields["target"]:
        raise ProductTableError(
            f"{path}: {fields['name']} is no twin of {str(fields['measures'])[:80]}"
        )
    status = fields["refusal_status"]
    if type(status) is not int or not 2 <= status <= 125:
        raise ProductTableError(
            f"{path}: {fields['name']} has the refusal status {str(status)[:20]}"
        )
    return Twin(**fields)


def read_product_table(path: str, in_build: bool = True) -> tuple[list[Product], dict[str, Twin]]:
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
        entries = table.get("twins") if isinstance(table, dict) else None
        if not isinstance(entries, list):
            raise ProductTableError(f"{path}: no list of twins")
        twins = {t.measures: t for t in (twin(path, entry, by_name) for entry in entries)}
        if set(twins) != {p.name for p in products if p.twin}:
            raise ProductTableError(f"{path}: not every twin is listed once")
    return products, twins


@dataclass(frozen=True)
class Plans:
    """The plans as a build's product table gives them."""

    table: str  # the table they were read from
    of: dict[str, list[Measurement]]  # each deliverable's plan
    by_name: dict[str, list[Measurement]]  # each plan by its name
    # Every measurement once, in the order of the plans.
    every: list[Measurement]
    functions: list[str]
    group_names: dict[str, str]  # each directive group's text in the labels
    offsets: list[int]  # the placement twins' offsets, the same for every deliverable


# Without a build's table no deliverable has measurements.
NO_PLANS = Plans("", collections.defaultdict(list), {}, [], [], {}, [])


@dataclass(frozen=True)
class Build:
    """A build as its product table gives it: each deliverable's executable,
    the twins by the deliverable they measure, its plans, and each
    deliverable's placement twins by offset, all with their paths."""

    executables: dict[str, str]
    twins: dict[str, Twin]
    plans: Plans
    placements: dict[str, dict[int, str]]


def plans_of(path: str, products: list[Product]) -> Plans:
    by_name: dict[str, list[Measurement]] = {}
    for p in products:
        if by_name.setdefault(p.plan, list(p.measurements)) != list(p.measurements):
            raise ProductTableError(f"{path}: the {p.plan} plan differs between deliverables")
    every = list(dict.fromkeys(m for p in products for m in p.measurements))
    group_names: dict[str, str] = {}
    for m in every:
        if group_names.setdefault(m.group, group_text(m)) != group_text(m):
            raise ProductTableError(f"{path}: the group {m.group} has two texts in its labels")
    offsets = {tuple(pl.offset for pl in p.placements) for p in products}
    if len(offsets) != 1:
        raise ProductTableError(f"{path}: the deliverables have different placement offsets")
    return Plans(
        table=path,
        of={p.name: list(p.measurements) for p in products},
        by_name=by_name,
        every=every,
        functions=list(dict.fromkeys(m.function for m in every)),
        group_names=group_names,
        offsets=list(offsets.pop()),
    )


def build_products(build_dir: str) -> Build:
    """The Build in build_dir, as it wrote its table; its deliverables must
    be the source tree's."""
    path = os.path.join(build_dir, PRODUCT_TABLE)
    products, twins = read_product_table(path)
    source = source_catalogue().products
    if [(p.name, p.plan) for p in products] != [(p.name, p.plan) for p in source]:
        raise ProductTableError(f"{path}: other deliverables than the source tree's; build again")
    return Build(
        executables={p.name: os.path.join(build_dir, p.file) for p in products},
        twins={
            name: dataclasses.replace(t, file=os.path.join(build_dir, t.file))
            for name, t in twins.items()
        },
        plans=plans_of(path, products),
        placements={
            p.name: {pl.offset: os.path.join(build_dir, pl.file) for pl in p.placements}
            for p in products
        },
    )


def same_plans(found: list[Plans]) -> Plans:
    """The one set of plans of the builds read, so that one report holds one
    set of measurements; NO_PLANS without any."""
    for plans in found[1:]:
        if dataclasses.replace(plans, table="") != dataclasses.replace(found[0], table=""):
            raise ProductTableError(
                f"{plans.table}: other plans than those of {found[0].table}; build both again"
            )
    return found[0] if found else NO_PLANS


@dataclass(frozen=True)
class Catalogue:
    products: list[Product]
    deliverables: list[str]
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
        gated={p.name for p in products if p.gate != "none"},
    )


def deliverables() -> list[str]:
    """The source tree's deliverables, in its table's order."""
    return source_catalogue().deliverables


WARMUP_MESSAGE = "Kern fuer Turbo Mode ein paar s hochfahren"
START_MESSAGE = "ok, Messung startet"
RESULT_LINE = re.compile(
    r"(?P<label>.{26}) (?P<clocks>-?\d+\.\d{2}) Clocks (?P<ns>-?\d+\.\d{6}) ns"
)
# Beyond any time per element a run can measure.
FIGURE_LIMIT = 1e12
GATE_STATUS = 1
REFUSED = "refused by the processor gate"
# What a message quotes of a program's output.
QUOTE_LIMIT = 200
# A twin's call record: each call's ticks of both counters and the clock
# before and after the calls, within what the harness can print.
CALLS_PREFIX = "calls: "
CALLS_LINE_LIMIT = 8191
CALLS_LIMIT = 100
# The elements every call sums: -1000000 to +1000000.
ELEMENTS = 2000001
TICKS_LIMIT = 1 << 62
CLOCKS_ROUNDING = 0.005 + 1e-9
CLOCK_BOUNDS = (0.01, 100.0)
FREQUENCY_BOUNDS = (1.0, 1e12)


class Kind(enum.Enum):
    FIGURES = "figures"
    REFUSED = "refused"
    FAILED = "failed"


class Cell(NamedTuple):
    """Where a figure stands in the report: a measurement of a deliverable
    built by a toolchain."""

    toolchain: str
    deliverable: str
    label: str


@dataclass(frozen=True)
class Calls:
    """A measurement's calls as its twin recorded them: each call's
    time-stamp ticks and performance-counter ticks in call order, the
    performance counter's ticks per second, and core cycles per tick by the
    calibration's chain just before and just after the calls."""

    tsc: tuple[int, ...]
    qpc: tuple[int, ...]
    frequency: int
    clock_before: float
    clock_after: float

    @property
    def clock(self) -> float:
        return (self.clock_before + self.clock_after) / 2

    @property
    def moved_percent(self) -> float:
        """How far the clock moved between before and after the calls."""
        return abs(self.clock_after - self.clock_before) / self.clock * 100

    def cycles(self) -> list[float]:
        """Each call's core cycles per element, by the clock around them."""
        return [ticks / ELEMENTS * self.clock for ticks in self.tsc]


def read_calls(line: str) -> Calls:
    """The Calls of a record line (calls: clock B A tsc T… qpc Q… frequency
    F); ReportError says what is wrong with it."""
    if len(line) > CALLS_LINE_LIMIT:
        raise errors.ReportError(f"a call record of more than {CALLS_LINE_LIMIT} characters")
    fields = line.removeprefix(CALLS_PREFIX).split(" ")
    count = (len(fields) - 7) // 2
    if (
        not 1 <= count <= CALLS_LIMIT
        or len(fields) != 2 * count + 7
        or [fields[0], fields[3], fields[4 + count], fields[-2]]
        != ["clock", "tsc", "qpc", "frequency"]
    ):
        raise errors.ReportError(
            "a call record not of the form 'calls: clock B A tsc T… qpc Q… frequency F'"
            f" with 1 to {CALLS_LIMIT} calls"
        )

    def ticks(texts: list[str], what: str) -> tuple[int, ...]:
        return tuple(read_number(t, what, -TICKS_LIMIT, TICKS_LIMIT, whole=True) for t in texts)

    return Calls(
        tsc=ticks(fields[4 : 4 + count], "a call's time-stamp ticks"),
        qpc=ticks(fields[5 + count : 5 + 2 * count], "a call's performance-counter ticks"),
        frequency=read_number(fields[-1], "frequency", *FREQUENCY_BOUNDS, whole=True),
        clock_before=read_number(fields[1], "clock before", *CLOCK_BOUNDS),
        clock_after=read_number(fields[2], "clock after", *CLOCK_BOUNDS),
    )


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
    calls: Calls | None = None  # where a twin measured it

    @property
    def cell(self) -> Cell:
        return Cell(self.toolchain, self.deliverable, self.label)


@dataclass
class Outcome:
    toolchain: str
    deliverable: str
    run: int
    kind: Kind
    message: str = ""
    results: list[Result] = field(default_factory=list)
    seconds: float | None = None
    conditions: "Conditions | None" = None  # where they could be read
    status: int | None = None  # the exit status, where it ended by itself
    error: str = ""  # the tail of its standard error
    gate: str = ""  # twins.GATE where the deliverable's twin ran in its place
    left_behind: list = field(default_factory=list)  # what it left running, stopped


class OutputError(Exception):
    pass


def quote(line: str) -> str:
    """A line of a program's output, cut to a length a message can hold."""
    return line if len(line) <= QUOTE_LIMIT else line[:QUOTE_LIMIT] + f"… ({len(line)} characters)"


def describe_status(status: int | None) -> str:
    """A process status as subprocess gives it: negative for a signal, None
    for a process that did not end by itself."""
    if status is None:
        return "did not end by itself"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"crashed ({name})"
    return f"ended with exit status {status}"


def gate_refusal_texts(text: str) -> list[str] | None:
    """The texts between the blank first and last lines of a processor gate's
    refusal, or None where the output has not that form. The texts may come
    from a localised library, whose messages may span several lines."""
    lines = text.split("\n")
    if lines.pop() != "" or len(lines) < 4 or lines[0] != "" or lines[-1] != "":
        return None
    if WARMUP_MESSAGE in lines:
        return None
    return [line for line in lines[1:-1] if line]


Figures = tuple[Measurement, float, float, Calls | None]


def parse_result_lines(plans: Plans, deliverable: str, text: str) -> list[Figures]:
    """The measurements' figures from a complete run's standard output, in
    plan order, each with the call record that follows its result line
    where the output has them; a twin's output has one after every result
    line or none. OutputError names the deliverable and the offending line."""
    plan = plans.of.get(deliverable)
    if not plan:
        raise OutputError(f"{deliverable}: no plan in the build's product table")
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
    figures: list[Figures] = []
    for number, line in enumerate(lines[first:], start=first + 1):
        if figures and line.startswith(CALLS_PREFIX) and not (cut and number == len(lines)):
            if figures[-1][3] is not None or (len(figures) > 1 and figures[0][3] is None):
                raise OutputError(f"{deliverable}: line {number} is a call record out of place")
            try:
                calls = read_calls(line)
            except errors.ReportError as error:
                raise OutputError(f"{deliverable}: line {number}: {error}") from None
            # The result line prints the fewest ticks per element, rounded.
            if abs(min(calls.tsc) / ELEMENTS - figures[-1][1]) > CLOCKS_ROUNDING:
                raise OutputError(
                    f"{deliverable}: line {number}: a call record whose fewest ticks,"
                    f" {min(calls.tsc) / ELEMENTS:.4f} per element, are not the"
                    f" {figures[-1][1]:.2f} clocks of the result line before it"
                )
            figures[-1] = (*figures[-1][:3], calls)
            continue
        if len(figures) > 1 and (figures[0][3] is None) != (figures[-1][3] is None):
            raise OutputError(f"{deliverable}: line {number - 1} has no call record after it")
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
        try:
            clocks, ns = (
                read_number(match[key], key, -FIGURE_LIMIT, FIGURE_LIMIT)
                for key in ("clocks", "ns")
            )
        except errors.ReportError as error:
            raise OutputError(f"{deliverable}: line {number}: {error}: '{quote(line)}'") from None
        figures.append((expected, clocks, ns, None))
    if len(figures) > 1 and (figures[0][3] is None) != (figures[-1][3] is None):
        raise OutputError(f"{deliverable}: its last result line has no call record after it")
    if len(figures) < len(plan):
        raise OutputError(
            f"{deliverable}: the output ends after {len(figures)} of {len(plan)} result lines"
        )
    return figures


def parse_run(
    plans: Plans, toolchain: str, deliverable: str, run: int, status: int | None, text: str
) -> Outcome:
    """The outcome of one run from its exit status and standard output, by
    the deliverable's plan."""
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
        figures = parse_result_lines(plans, deliverable, text)
    except OutputError as error:
        outcome.message = f"{toolchain} {error}"
        return outcome
    outcome.kind = Kind.FIGURES
    outcome.results = [
        Result(
            toolchain,
            deliverable,
            run,
            m.label,
            m.function,
            m.group,
            clocks,
            ns,
            m.kernel,
            calls=calls,
        )
        for m, clocks, ns, calls in figures
    ]
    return outcome

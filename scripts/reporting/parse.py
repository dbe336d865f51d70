"""The plans of the six deliverables and the parser of a deliverable's output.

A run ends in one of three outcomes: figures (every result line of its plan,
in plan order), refused (the processor gate's four-line refusal with exit
status 1), or failed (a crash, another exit status, or output that is not
what the plan makes the deliverable print)."""

import enum
import re
import signal
from dataclasses import dataclass, field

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

DELIVERABLES = [
    "tavik",
    "tavik-dyn",
    "tavik-dyn-avx",
    "tavik-ext",
    "tavik-ext-sse42",
    "tavik-ext-avx",
]
PLAN_OF = {name: EXTENDED_PLAN if "-ext" in name else BASIC_PLAN for name in DELIVERABLES}
# Only these carry the processor gate, so only these can be refused.
GATED = {"tavik-ext-sse42", "tavik-ext-avx"}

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


@dataclass
class Outcome:
    toolchain: str
    deliverable: str
    run: int
    kind: Kind
    message: str = ""
    results: list = field(default_factory=list)
    seconds: float = None
    conditions: object = None  # run.Conditions, where they could be read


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


def is_gate_refusal(lines):
    # The texts may come from a localised library; the form does not change.
    return len(lines) == 4 and lines[0] == "" and lines[3] == "" and all(lines[1:3])


def parse_result_lines(deliverable, text):
    """The measurements' figures from a complete run's standard output, in
    plan order; OutputError names the deliverable and the offending line."""
    plan = PLAN_OF[deliverable]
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
    if deliverable in GATED and status == GATE_STATUS and is_gate_refusal(text.split("\n")[:-1]):
        outcome.kind = Kind.REFUSED
        outcome.message = REFUSED + ": " + " ".join(quote(line) for line in text.split("\n")[1:3])
        return outcome
    if status != 0:
        outcome.message = f"{toolchain} {deliverable} {describe_status(status)}"
        if status == GATE_STATUS:
            outcome.message += (
                " without the processor gate's refusal"
                if deliverable in GATED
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

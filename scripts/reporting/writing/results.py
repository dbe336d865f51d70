"""The results model: what one report measured, as results.json holds it
(see results.schema.json), written and read by the one pair of functions
to_json and from_json. A file read may come from anywhere: it is bounded,
read only if it is a regular file, every number in it goes through the one
number reader, and each part is checked before use; older files without
the calls, their quartile or the sweep's quartiles are read, the quartile
falling back to the fastest call's figure, and a field that older files
lack reads as unknown (None)."""

import json
import math
from dataclasses import asdict, dataclass, field
from typing import Any, TypeVar

from .. import errors
from ..judging import verdicts
from ..machine import calibrate, check, probes
from ..reading import files, number_text, parse
from ..reading.parse import Cell

SCHEMA_VERSION = 2
MAX_BYTES = 64 << 20
Value = TypeVar("Value")


class InputError(errors.ReportError):
    pass


@dataclass(frozen=True)
class Measured:
    """One result of one run, and the figures derived from it: counter
    clocks at full precision, estimated core cycles of its fastest call and
    the lower quartile of its calls (None without a calibration), and how
    widely its calls spread (None without calls)."""

    result: parse.Result
    clocks_full: float | None
    core_cycles: float | None
    quartile: float | None
    call_spread: float | None

    @property
    def cell(self) -> Cell:
        return self.result.cell

    @property
    def figure(self) -> float | None:
        """The verdicts' figure: the calls' lower quartile in core cycles;
        older files have only the fastest call's."""
        return self.quartile if self.quartile is not None else self.core_cycles


@dataclass(frozen=True)
class Swept:
    """One result of one run of the placement sweep: its printed figures
    and, where its calls were recorded, their lower quartile in core cycles
    and their spread."""

    label: str
    kernel: str
    clocks: float
    ns: float
    quartile: float | None = None
    call_spread: float | None = None


@dataclass(frozen=True)
class SweepRun:
    toolchain: str
    deliverable: str
    offset: int
    run: int
    outcome: str
    message: str
    results: tuple[Swept, ...]


@dataclass(frozen=True)
class LoopLimit:
    """The fewest core cycles per element that the probed core allows a
    loop, what sets it, and why there is none where there is none."""

    cycles_per_element: float | None
    cycles_per_iteration: float | None
    latency_cycles: float | None
    throughput_cycles: float | None
    bound: str
    problem: str


@dataclass(frozen=True)
class Loop:
    """A kernel's measured loop: where it starts and a digest of its bytes
    (None where it was not found), its limit, and the rest of its record,
    as results.json holds it, which explains a change."""

    toolchain: str
    deliverable: str
    kernel: str
    start: int | None
    code: str | None
    record: dict[str, Any]
    limit: LoopLimit | None = None

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.toolchain, self.deliverable, self.kernel)


@dataclass(frozen=True)
class FigureRange:
    """A cell's figures over its runs: the least, the median, the most, and
    how far the most lies above the least."""

    minimum: float
    median: float
    maximum: float
    spread_percent: float


@dataclass(frozen=True)
class RunStates:
    """A cell's runs in two groups apart by a gap wider than either's
    spread, and the words that say so."""

    low: tuple[float, ...]
    high: tuple[float, ...]
    text: str


@dataclass(frozen=True)
class PlacementRange:
    """A cell's clocks per element over the placement sweep: at today's
    placement, over every placement and run, and the least at each offset."""

    today: float
    minimum: float
    median: float
    maximum: float
    runs: int
    by_offset: dict[int, float]


@dataclass(frozen=True)
class Aggregate:
    """A cell over its runs: each figure's range, how widely its calls
    spread (the median over its runs), whether its runs spread too far or
    fall in two states, and its range over the placement sweep."""

    toolchain: str
    deliverable: str
    label: str
    kernel: str
    runs: int
    clocks: FigureRange
    ns: FigureRange
    clocks_full: FigureRange | None
    core_cycles: FigureRange | None
    core_cycles_min: float | None
    core_cycles_quartile: FigureRange | None
    call_spread: float | None
    flagged: bool
    states: RunStates | None
    placement: PlacementRange | None


@dataclass(frozen=True)
class RunCalibration:
    """The brief calibrations just before and just after a run, how far the
    ratio moved between them, and whether that is more than the run's cells
    spread."""

    before: calibrate.Brief | None
    after: calibrate.Brief | None
    moved_percent: float | None
    clock_moved: bool | None


@dataclass(frozen=True)
class Run:
    """One run of a deliverable: how it ended, how long it took, what it
    held while it measured (None: not read) and its calibrations."""

    toolchain: str
    deliverable: str
    run: int
    outcome: str
    message: str
    gate: str
    seconds: float | None
    bound_to_cpu0: bool | None
    cpus: tuple[int, ...] | None
    nice: int | None
    cpu_asked: int | None
    ran_on: int | None
    calibration: RunCalibration | None


@dataclass(frozen=True)
class ProbedCore:
    """The probes of the core: each instruction's latency and throughput,
    those not run and why, how long they took and why there are none."""

    latency: dict[str, probes.Probe]
    throughput: dict[str, probes.Probe]
    absent: dict[str, str]
    seconds: float | None
    problem: str


@dataclass(frozen=True)
class Results:
    """A results document; the machine check is the context's, kept apart
    from the rest of it, whose parts a report of several files reads."""

    context: dict[str, Any]
    measured: list[Measured]
    noise: verdicts.NoiseFloor | None = None
    sweep: list[SweepRun] = field(default_factory=list)
    loops: list[Loop] = field(default_factory=list)
    runs: list[Run] = field(default_factory=list)
    aggregates: list[Aggregate] = field(default_factory=list)
    probes: ProbedCore | None = None
    machine_check: check.MachineCheck | None = None

    @property
    def counter_mhz(self) -> float | None:
        calibration = self.context.get("calibration")
        mhz = calibration.get("tsc_mhz") if isinstance(calibration, dict) else None
        return float(mhz) if mhz else None

    @property
    def calibration_ratio(self) -> float | None:
        calibration = self.context.get("calibration")
        ratio = calibration.get("ratio") if isinstance(calibration, dict) else None
        return float(ratio) if ratio else None

    @property
    def in_core_cycles(self) -> bool:
        return all(m.core_cycles is not None for m in self.measured)

    def runs_of(self, core: bool) -> dict[Cell, list[float]]:
        """Every run's figure per element by cell, in the files' order: the
        verdicts' figure in core cycles with core, counter clocks at full
        precision otherwise (rebuilt from the nanoseconds where the file
        has none)."""
        found: dict[Cell, list[float]] = {}
        for measured, clocks in zip(self.measured, self.full_clocks()):
            value = measured.figure if core else clocks
            if value is not None:
                found.setdefault(measured.cell, []).append(value)
        return found

    def full_clocks(self) -> list[float]:
        by_run: dict[tuple[str, str, int], list[int]] = {}
        for index, measured in enumerate(self.measured):
            r = measured.result
            by_run.setdefault((r.toolchain, r.deliverable, r.run), []).append(index)
        found = [0.0] * len(self.measured)
        for indices in by_run.values():
            runs = [self.measured[i] for i in indices]
            if all(m.clocks_full is not None for m in runs):
                full = [float(m.clocks_full or 0.0) for m in runs]
            else:
                full = verdicts.full_clocks(
                    [(m.result.clocks, m.result.ns) for m in runs], self.counter_mhz
                )
            for index, clocks in zip(indices, full):
                found[index] = clocks
        return found

    def ns_of(self) -> dict[Cell, list[float]]:
        found: dict[Cell, list[float]] = {}
        for measured in self.measured:
            found.setdefault(measured.cell, []).append(measured.result.ns)
        return found

    def call_spreads(self) -> dict[Cell, list[float]]:
        found: dict[Cell, list[float]] = {}
        for measured in self.measured:
            if measured.call_spread is not None:
                found.setdefault(measured.cell, []).append(measured.call_spread)
        return found

    def kernels(self) -> dict[Cell, str]:
        return {m.cell: m.result.kernel for m in self.measured if m.result.kernel}

    def swept(self) -> dict[Cell, dict[int, list[float]]]:
        """The sweep's figures by cell and then by offset, as the report
        judges them: the calls' lower quartile where they were recorded,
        counter clocks at full precision otherwise."""
        found: dict[Cell, dict[int, list[float]]] = {}
        for run in self.sweep:
            full = verdicts.full_clocks([(r.clocks, r.ns) for r in run.results], self.counter_mhz)
            for result, clocks in zip(run.results, full):
                value = (
                    result.quartile
                    if result.call_spread is not None and result.quartile
                    else clocks
                )
                key = Cell(run.toolchain, run.deliverable, result.label)
                found.setdefault(key, {}).setdefault(run.offset, []).append(value)
        return found

    def places(self) -> dict[tuple[str, str, str], tuple[int, str]]:
        """Where each kernel's loop lies and which bytes it is, where known."""
        return {
            loop.key: (loop.start, loop.code)
            for loop in self.loops
            if loop.start is not None and loop.code is not None
        }

    def loop_records(self) -> dict[tuple[str, str, str], dict[str, Any]]:
        """Each loop's record as the file holds it."""
        return {loop.key: loop_json(loop) for loop in self.loops}


def measured_json(measured: Measured) -> dict[str, Any]:
    return {
        **asdict(measured.result),
        "clocks_full": measured.clocks_full,
        "core_cycles": measured.core_cycles,
        "core_cycles_quartile": measured.quartile,
        "call_spread_percent": measured.call_spread,
    }


def noise_json(floor: verdicts.NoiseFloor) -> dict[str, Any]:
    return {
        "percent": floor.percent,
        "quantile": verdicts.FLOOR_QUANTILE,
        "pairs": floor.pairs,
        "pair": [{"cell": name, "figure": value} for name, value in floor.pair],
        "placement_percent": floor.placement_percent,
        "run_percent": floor.run_percent,
        "run_quantile": verdicts.RUN_FLOOR_QUANTILE,
        "run_cells": floor.run_cells,
    }


def sweep_json(run: SweepRun) -> dict[str, Any]:
    return {
        "toolchain": run.toolchain,
        "deliverable": run.deliverable,
        "offset": run.offset,
        "run": run.run,
        "outcome": run.outcome,
        "message": run.message,
        "results": [
            {
                "label": r.label,
                "kernel": r.kernel,
                "clocks": r.clocks,
                "ns": r.ns,
                "core_cycles_quartile": r.quartile,
                "call_spread_percent": r.call_spread,
            }
            for r in run.results
        ],
    }


def limit_json(limit: LoopLimit | None) -> dict[str, Any] | None:
    if limit is None:
        return None
    return {
        "cycles_per_element": limit.cycles_per_element,
        "cycles_per_iteration": limit.cycles_per_iteration,
        "latency_cycles": limit.latency_cycles,
        "throughput_cycles": limit.throughput_cycles,
        "bound": limit.bound,
        "problem": limit.problem,
    }


def loop_json(loop: Loop) -> dict[str, Any]:
    return {**loop.record, "limit": limit_json(loop.limit)}


def range_json(found: FigureRange | None) -> dict[str, float] | None:
    if found is None:
        return None
    return {
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "spread_percent": found.spread_percent,
    }


def placement_json(found: PlacementRange | None) -> dict[str, Any] | None:
    if found is None:
        return None
    return {
        "today": found.today,
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "runs": found.runs,
        "by_offset": {str(offset): value for offset, value in found.by_offset.items()},
    }


def aggregate_json(found: Aggregate) -> dict[str, Any]:
    states = found.states
    return {
        "toolchain": found.toolchain,
        "deliverable": found.deliverable,
        "label": found.label,
        "kernel": found.kernel,
        "runs": found.runs,
        "clocks": range_json(found.clocks),
        "ns": range_json(found.ns),
        "clocks_full": range_json(found.clocks_full),
        "core_cycles": range_json(found.core_cycles),
        "core_cycles_min": found.core_cycles_min,
        "core_cycles_quartile": range_json(found.core_cycles_quartile),
        "call_spread_percent": found.call_spread,
        "flagged": found.flagged,
        "states": (
            {"low": list(states.low), "high": list(states.high), "text": states.text}
            if states
            else None
        ),
        "placement": placement_json(found.placement),
    }


def run_json(found: Run) -> dict[str, Any]:
    calibration = found.calibration
    return {
        "toolchain": found.toolchain,
        "deliverable": found.deliverable,
        "run": found.run,
        "outcome": found.outcome,
        "message": found.message,
        "gate": found.gate,
        "seconds": found.seconds,
        "bound_to_cpu0": found.bound_to_cpu0,
        "cpus": list(found.cpus) if found.cpus is not None else None,
        "nice": found.nice,
        "cpu_asked": found.cpu_asked,
        "ran_on": found.ran_on,
        "calibration": (
            {
                "before": asdict(calibration.before) if calibration.before else None,
                "after": asdict(calibration.after) if calibration.after else None,
                "moved_percent": calibration.moved_percent,
                "clock_moved": calibration.clock_moved,
            }
            if calibration
            else None
        ),
    }


def probes_json(found: ProbedCore | None) -> dict[str, Any] | None:
    if found is None:
        return None

    def figures(of: dict[str, probes.Probe]) -> dict[str, dict[str, float]]:
        return {
            name: {"cycles": f.cycles, "spread_percent": f.spread_percent} for name, f in of.items()
        }

    return {
        "latency": figures(found.latency),
        "throughput": figures(found.throughput),
        "absent": found.absent,
        "seconds": found.seconds,
        "problem": found.problem,
    }


def machine_check_json(found: check.MachineCheck) -> dict[str, Any]:
    return {"cpu": found.cpu, "cpus": found.cpus, "items": [asdict(item) for item in found.items]}


def context_json(results: Results) -> dict[str, Any]:
    """The context as a run writes it, the machine check just after the CPU
    it checked."""
    if results.machine_check is None:
        return results.context
    entries = list(results.context.items())
    keys = [key for key, _ in entries]
    at = keys.index("cpu") + 1 if "cpu" in keys else len(keys)
    checked = ("machine_check", machine_check_json(results.machine_check))
    return dict(entries[:at] + [checked] + entries[at:])


def to_json(results: Results) -> dict[str, Any]:
    return {
        "schema_version": SCHEMA_VERSION,
        "context": context_json(results),
        "runs": [run_json(r) for r in results.runs],
        "results": [measured_json(m) for m in results.measured],
        "aggregates": [aggregate_json(a) for a in results.aggregates],
        "noise": noise_json(results.noise) if results.noise else None,
        "placement_runs": [sweep_json(run) for run in results.sweep],
        "loops": [loop_json(loop) for loop in results.loops],
        "probes": probes_json(results.probes),
    }


def write(path: str, results: Results) -> None:
    with open(path, "w") as target:
        json.dump(to_json(results), target, indent=1)


class Damaged(Exception):
    """What keeps a document from being read, worded to follow "is not a
    tavik results file: "."""


def number_of(text: str) -> float:
    """A JSON number as the one number reader reads it; what it refuses is
    NaN, which every check of a figure refuses by the figure's name."""
    try:
        whole = "." not in text and "e" not in text.lower()
        if whole:
            return number_text.read_number(text, "", -math.inf, whole=True)
        return number_text.read_number(text, "", -math.inf, exponent=True)
    except errors.ReportError:
        return math.nan


def load(path: str) -> Results:
    """The results at path; InputError says in one line what is wrong."""
    try:
        data = files.read_regular(path, MAX_BYTES)
    except files.Unreadable as why:
        raise InputError(f"{path} {why}") from None
    try:
        document = json.loads(
            data.decode(),
            parse_float=number_of,
            parse_int=number_of,
            parse_constant=lambda _: math.nan,
        )
    except (UnicodeDecodeError, ValueError) as error:
        raise InputError(f"{path} is not JSON: {str(error)[:200]}") from None
    except RecursionError:
        raise InputError(f"{path} is nested too deeply to be a results file") from None
    try:
        return from_json(document)
    except Damaged as problem:
        raise InputError(f"{path} is not a tavik results file: {problem}") from None


def is_figure(value: object) -> bool:
    """Whether a value can be a figure: a number, finite, not negative."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(float(value)) and value >= 0
    except OverflowError:
        return False


def is_whole(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def count_of(value: object) -> int | None:
    """value where it is a whole number of 0 or more, None otherwise."""
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def figure_or_none(where: str, value: object) -> float | None:
    if value is None:
        return None
    if not is_figure(value):
        raise Damaged(f"{where} is not a finite figure of 0 or more")
    return float(value)  # type: ignore[arg-type]


def text_of(where: str, record: dict, key: str) -> str:
    value = record.get(key)
    if not isinstance(value, str):
        raise Damaged(f"{where}.{key} is missing or not a str")
    return value


def present(where: str, value: Value | None) -> Value:
    if value is None:
        raise Damaged(f"{where} is missing")
    return value


def object_of(where: str, value: object) -> dict:
    if not isinstance(value, dict):
        raise Damaged(f"{where} is not an object")
    return value


def number_or_none(where: str, value: object) -> float | None:
    """A finite number of either sign, or None."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not is_figure(abs(value)):
        raise Damaged(f"{where} is not a finite number")
    return float(value)


def whole_or_none(where: str, value: object, least: float = -math.inf) -> int | None:
    if value is None:
        return None
    if not isinstance(value, int) or isinstance(value, bool) or value < least:
        at_least = f" of {least:g} or more" if least > -math.inf else ""
        raise Damaged(f"{where} is not a whole number{at_least}")
    return value


def flag_or_none(where: str, value: object) -> bool | None:
    if value is not None and not isinstance(value, bool):
        raise Damaged(f"{where} is not true, false or null")
    return value


def text_or_empty(where: str, value: object) -> str:
    if value is None:
        return ""
    if not isinstance(value, str):
        raise Damaged(f"{where} is not a string")
    return value


def from_json(document: object) -> Results:
    """The Results of a document as JSON reads it; Damaged says what is wrong."""
    if not isinstance(document, dict):
        raise Damaged("not an object")
    if document.get("schema_version") != SCHEMA_VERSION:
        raise Damaged(f"schema_version is {document.get('schema_version')!r}, not {SCHEMA_VERSION}")
    context = read_context(document.get("context"))
    results = document.get("results")
    if not isinstance(results, list):
        raise Damaged("no results list")
    loops, runs, aggregates = (document.get(key) or [] for key in ("loops", "runs", "aggregates"))
    for key, found in (("loops", loops), ("runs", runs), ("aggregates", aggregates)):
        if not isinstance(found, list):
            raise Damaged(f"{key} is not a list")
    return Results(
        context={key: value for key, value in context.items() if key != "machine_check"},
        measured=[read_measured(f"results[{n}]", r) for n, r in enumerate(results)],
        noise=read_noise(document.get("noise")),
        sweep=read_sweep(document.get("placement_runs")),
        loops=[read_loop(f"loops[{n}]", loop) for n, loop in enumerate(loops)],
        runs=[read_run(f"runs[{n}]", run) for n, run in enumerate(runs)],
        aggregates=[read_aggregate(f"aggregates[{n}]", a) for n, a in enumerate(aggregates)],
        probes=read_probes("probes", document.get("probes")),
        machine_check=read_machine_check("context.machine_check", context.get("machine_check")),
    )


# The context's fields that a report of several files shows; each may be missing.
CONTEXT_KINDS: dict[str, tuple[type, ...]] = {
    "host": (str,),
    "date": (str,),
    "commit": (str, type(None)),
    "machine": (dict,),
    "warnings": (list,),
}


def read_context(context: object) -> dict[str, Any]:
    if not isinstance(context, dict):
        raise Damaged("no context object")
    for key, kinds in CONTEXT_KINDS.items():
        if key in context and not isinstance(context[key], kinds):
            kind = "an object" if dict in kinds else "a list" if list in kinds else "a string"
            raise Damaged(f"context.{key} is not {kind}")
    if not isinstance(context.get("machine", {}).get("model", ""), str):
        raise Damaged("context.machine.model is not a string")
    calibration = context.get("calibration")
    for key in ("ratio", "tsc_mhz"):
        value = calibration.get(key) if isinstance(calibration, dict) else None
        figure_or_none(f"context.calibration.{key}", value)
    return context


def read_measured(where: str, record: object) -> Measured:
    if not isinstance(record, dict):
        raise Damaged(f"{where} is not an object")
    for key, expected, kind in [
        ("toolchain", str, "str"),
        ("deliverable", str, "str"),
        ("label", str, "str"),
    ]:
        if not isinstance(record.get(key), expected):
            raise Damaged(f"{where}.{key} is missing or not a {kind}")
    if not is_whole(record.get("run")):
        raise Damaged(f"{where}.run is missing or not a int")
    for key in ("clocks", "ns"):
        value = record.get(key)
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise Damaged(f"{where}.{key} is missing or not a number")
        figure_or_none(f"{where}.{key}", value)

    fields: dict = record

    def optional(key: str) -> float | None:
        return figure_or_none(f"{where}.{key}", fields.get(key))

    result = parse.Result(
        toolchain=record["toolchain"],
        deliverable=record["deliverable"],
        run=record["run"],
        label=record["label"],
        function=str(record.get("function", "")),
        group=str(record.get("group", "")),
        clocks=float(record["clocks"]),
        ns=float(record["ns"]),
        kernel=record["kernel"] if isinstance(record.get("kernel"), str) else "",
        gate=record["gate"] if isinstance(record.get("gate"), str) else "",
        calls=read_calls(f"{where}.calls", record.get("calls")),
    )
    return Measured(
        result,
        optional("clocks_full"),
        optional("core_cycles"),
        optional("core_cycles_quartile"),
        optional("call_spread_percent"),
    )


def read_calls(where: str, record: object) -> parse.Calls | None:
    if record is None:
        return None
    if not isinstance(record, dict):
        raise Damaged(f"{where} is not an object")
    ticks = {}
    for key in ("tsc", "qpc"):
        values = record.get(key)
        if (
            not isinstance(values, list)
            or not 1 <= len(values) <= parse.CALLS_LIMIT
            or not all(is_whole(v) and v >= 0 for v in values)
        ):
            raise Damaged(f"{where}.{key} is not a list of 1 to {parse.CALLS_LIMIT} tick counts")
        ticks[key] = tuple(values)
    frequency = count_of(record.get("frequency"))
    if frequency is None or frequency < 1:
        raise Damaged(f"{where}.frequency is not a rate of 1 or more")
    clocks = []
    for key in ("clock_before", "clock_after"):
        value = figure_or_none(f"{where}.{key}", record.get(key))
        if not value:
            raise Damaged(f"{where}.{key} is not a figure above 0")
        clocks.append(value)
    return parse.Calls(ticks["tsc"], ticks["qpc"], frequency, clocks[0], clocks[1])


def read_noise(record: object) -> verdicts.NoiseFloor | None:
    if record is None:
        return None
    if not isinstance(record, dict) or not is_figure(record.get("percent")):
        raise Damaged("noise.percent is not a finite figure of 0 or more")
    within = figure_or_none("noise.run_percent", record.get("run_percent"))
    placed = record.get("placement_percent")
    pairs, cells, given = record.get("pairs"), record.get("run_cells"), record.get("pair")
    pair = tuple(
        (p["cell"], float(p["figure"]))
        for p in (given if isinstance(given, list) else [])
        if isinstance(p, dict) and isinstance(p.get("cell"), str) and is_figure(p.get("figure"))
    )
    return verdicts.NoiseFloor(
        percent=float(record["percent"]),
        pair=pair if len(pair) == 2 else (),
        pairs=count_of(pairs) or 0,
        placement_percent=figure_or_none("noise.placement_percent", placed) or 0.0,
        run_percent=within,
        run_cells=count_of(cells) or 0,
    )


def read_sweep(records: object) -> list[SweepRun]:
    """The sweep's runs; a run that cannot be read is left out, as one
    that failed."""
    found = []
    for run in records if isinstance(records, list) else []:
        try:
            found.append(
                SweepRun(
                    toolchain=str(run["toolchain"]),
                    deliverable=str(run["deliverable"]),
                    offset=int(run["offset"]),
                    run=int(run["run"]),
                    outcome=str(run.get("outcome", "")),
                    message=str(run.get("message", "")),
                    results=tuple(read_swept(r) for r in run["results"]),
                )
            )
        except (Damaged, KeyError, TypeError, ValueError, OverflowError):
            continue
    return found


def read_swept(record: dict) -> Swept:
    clocks, ns = record["clocks"], record["ns"]
    if not (is_figure(clocks) and is_figure(ns)):
        raise Damaged("a swept figure is not a finite figure of 0 or more")
    return Swept(
        str(record["label"]),
        str(record.get("kernel", "")),
        float(clocks),
        float(ns),
        figure_or_none("quartile", record.get("core_cycles_quartile")),
        figure_or_none("spread", record.get("call_spread_percent")),
    )


def read_limit(where: str, value: object) -> LoopLimit | None:
    if value is None:
        return None
    record = object_of(where, value)

    def figure(key: str) -> float | None:
        return figure_or_none(f"{where}.{key}", record.get(key))

    return LoopLimit(
        figure("cycles_per_element"),
        figure("cycles_per_iteration"),
        figure("latency_cycles"),
        figure("throughput_cycles"),
        text_or_empty(f"{where}.bound", record.get("bound")),
        text_or_empty(f"{where}.problem", record.get("problem")),
    )


def read_loop(where: str, record: object) -> Loop:
    if not isinstance(record, dict):
        raise Damaged(f"{where}.toolchain is missing or not a string")
    for key in ("toolchain", "deliverable", "kernel"):
        if not isinstance(record.get(key), str):
            raise Damaged(f"{where}.{key} is missing or not a string")
    code = record.get("code")
    return Loop(
        record["toolchain"],
        record["deliverable"],
        record["kernel"],
        count_of(record.get("loop_start")),
        code if isinstance(code, str) else None,
        {key: value for key, value in record.items() if key != "limit"},
        read_limit(f"{where}.limit", record.get("limit")),
    )


def read_figure(where: str, value: object) -> float:
    return present(where, figure_or_none(where, value))


def read_range(where: str, value: object) -> FigureRange | None:
    if value is None:
        return None
    record = object_of(where, value)

    def figure(key: str) -> float:
        return read_figure(f"{where}.{key}", record.get(key))

    return FigureRange(figure("min"), figure("median"), figure("max"), figure("spread_percent"))


def read_figures(where: str, value: object) -> tuple[float, ...]:
    if not isinstance(value, list):
        raise Damaged(f"{where} is not a list")
    return tuple(read_figure(f"{where}[{n}]", figure) for n, figure in enumerate(value))


def read_states(where: str, value: object) -> RunStates | None:
    if value is None:
        return None
    record = object_of(where, value)
    return RunStates(
        read_figures(f"{where}.low", record.get("low")),
        read_figures(f"{where}.high", record.get("high")),
        text_of(where, record, "text"),
    )


def read_placement(where: str, value: object) -> PlacementRange | None:
    if value is None:
        return None
    record = object_of(where, value)
    by_offset = object_of(f"{where}.by_offset", record.get("by_offset"))
    for offset in by_offset:
        if not (offset.isascii() and offset.isdigit() and len(offset) <= 9):
            raise Damaged(
                f"{where}.by_offset has an offset that is not a whole number: {offset!r:.40}"
            )

    def figure(key: str) -> float:
        return read_figure(f"{where}.{key}", record.get(key))

    return PlacementRange(
        figure("today"),
        figure("min"),
        figure("median"),
        figure("max"),
        present(f"{where}.runs", whole_or_none(f"{where}.runs", record.get("runs"), 0)),
        {int(k): read_figure(f"{where}.by_offset.{k}", v) for k, v in by_offset.items()},
    )


def read_aggregate(where: str, value: object) -> Aggregate:
    record = object_of(where, value)

    def ranged(key: str) -> FigureRange | None:
        return read_range(f"{where}.{key}", record.get(key))

    return Aggregate(
        text_of(where, record, "toolchain"),
        text_of(where, record, "deliverable"),
        text_of(where, record, "label"),
        text_of(where, record, "kernel"),
        present(f"{where}.runs", whole_or_none(f"{where}.runs", record.get("runs"), 1)),
        present(f"{where}.clocks", ranged("clocks")),
        present(f"{where}.ns", ranged("ns")),
        ranged("clocks_full"),
        ranged("core_cycles"),
        figure_or_none(f"{where}.core_cycles_min", record.get("core_cycles_min")),
        ranged("core_cycles_quartile"),
        figure_or_none(f"{where}.call_spread_percent", record.get("call_spread_percent")),
        present(f"{where}.flagged", flag_or_none(f"{where}.flagged", record.get("flagged"))),
        read_states(f"{where}.states", record.get("states")),
        read_placement(f"{where}.placement", record.get("placement")),
    )


def read_brief(where: str, value: object) -> calibrate.Brief | None:
    if value is None:
        return None
    record = object_of(where, value)
    return calibrate.Brief(
        figure_or_none(f"{where}.ratio", record.get("ratio")),
        figure_or_none(f"{where}.tsc_mhz", record.get("tsc_mhz")),
        text_or_empty(f"{where}.problem", record.get("problem")),
    )


def read_run_calibration(where: str, value: object) -> RunCalibration | None:
    if value is None:
        return None
    record = object_of(where, value)
    return RunCalibration(
        read_brief(f"{where}.before", record.get("before")),
        read_brief(f"{where}.after", record.get("after")),
        number_or_none(f"{where}.moved_percent", record.get("moved_percent")),
        flag_or_none(f"{where}.clock_moved", record.get("clock_moved")),
    )


OUTCOMES = tuple(kind.value for kind in parse.Kind)


def read_run(where: str, value: object) -> Run:
    record = object_of(where, value)
    outcome = text_of(where, record, "outcome")
    if outcome not in OUTCOMES:
        raise Damaged(f"{where}.outcome is not one of {', '.join(OUTCOMES)}")
    cpus = record.get("cpus")
    if cpus is not None and not isinstance(cpus, list):
        raise Damaged(f"{where}.cpus is not a list")

    def whole(key: str, least: float = 0) -> int | None:
        return whole_or_none(f"{where}.{key}", record.get(key), least)

    return Run(
        text_of(where, record, "toolchain"),
        text_of(where, record, "deliverable"),
        present(f"{where}.run", whole("run", 1)),
        outcome,
        text_or_empty(f"{where}.message", record.get("message")),
        text_or_empty(f"{where}.gate", record.get("gate")),
        figure_or_none(f"{where}.seconds", record.get("seconds")),
        flag_or_none(f"{where}.bound_to_cpu0", record.get("bound_to_cpu0")),
        (
            tuple(
                present(f"{where}.cpus[{n}]", whole_or_none(f"{where}.cpus[{n}]", cpu, 0))
                for n, cpu in enumerate(cpus)
            )
            if cpus is not None
            else None
        ),
        whole("nice", -math.inf),
        whole("cpu_asked"),
        whole("ran_on"),
        read_run_calibration(f"{where}.calibration", record.get("calibration")),
    )


def read_probed(where: str, value: object) -> dict[str, probes.Probe]:
    found = {}
    for name, given in object_of(where, value).items():
        figure = object_of(f"{where}.{name}", given)
        found[name] = probes.Probe(
            read_figure(f"{where}.{name}.cycles", figure.get("cycles")),
            read_figure(f"{where}.{name}.spread_percent", figure.get("spread_percent")),
        )
    return found


def read_probes(where: str, value: object) -> ProbedCore | None:
    if value is None:
        return None
    record = object_of(where, value)
    absent = object_of(f"{where}.absent", record.get("absent", {}))
    return ProbedCore(
        read_probed(f"{where}.latency", record.get("latency")),
        read_probed(f"{where}.throughput", record.get("throughput")),
        {name: text_of(f"{where}.absent", absent, name) for name in absent},
        figure_or_none(f"{where}.seconds", record.get("seconds")),
        text_or_empty(f"{where}.problem", record.get("problem")),
    )


def read_item(where: str, value: object) -> check.Item:
    record = object_of(where, value)
    return check.Item(
        text_of(where, record, "name"),
        text_of(where, record, "state"),
        flag_or_none(f"{where}.ok", record.get("ok")),
        text_or_empty(f"{where}.fix", record.get("fix")),
    )


def read_machine_check(where: str, value: object) -> check.MachineCheck | None:
    if value is None:
        return None
    record = object_of(where, value)
    items = record.get("items")
    if not isinstance(items, list):
        raise Damaged(f"{where}.items is not a list")
    return check.MachineCheck(
        present(f"{where}.cpu", whole_or_none(f"{where}.cpu", record.get("cpu"), 0)),
        whole_or_none(f"{where}.cpus", record.get("cpus"), 1),
        tuple(read_item(f"{where}.items[{n}]", item) for n, item in enumerate(items)),
    )

"""The results model: what one report measured, as results.json holds it
(see results.schema.json), written and read by the one pair of functions
to_json and from_json. A file read may come from anywhere: it is bounded,
read only if it is a regular file, every number in it goes through the one
number reader, and each part is checked before use; older files without
the calls, their quartile or the sweep's quartiles are read, the quartile
falling back to the fastest call's figure."""

import json
import math
from dataclasses import asdict, dataclass, field
from typing import Any

from .. import errors
from ..judging import verdicts
from ..reading import files, number_text, parse
from ..reading.parse import Cell

SCHEMA_VERSION = 2
MAX_BYTES = 64 << 20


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
class Loop:
    """A kernel's measured loop: where it starts and a digest of its bytes
    (None where it was not found), and its whole record, which explains a
    change."""

    toolchain: str
    deliverable: str
    kernel: str
    start: int | None
    code: str | None
    record: dict[str, Any]

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.toolchain, self.deliverable, self.kernel)


@dataclass(frozen=True)
class Results:
    """A results document. The runs, the aggregates and the probes are kept
    as written: nothing reads them back."""

    context: dict[str, Any]
    measured: list[Measured]
    noise: verdicts.NoiseFloor | None = None
    sweep: list[SweepRun] = field(default_factory=list)
    loops: list[Loop] = field(default_factory=list)
    runs: list[Any] = field(default_factory=list)
    aggregates: list[Any] = field(default_factory=list)
    probes: Any = None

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
        return {loop.key: loop.record for loop in self.loops}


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


def to_json(results: Results) -> dict[str, Any]:
    return {
        "schema_version": SCHEMA_VERSION,
        "context": results.context,
        "runs": results.runs,
        "results": [measured_json(m) for m in results.measured],
        "aggregates": results.aggregates,
        "noise": noise_json(results.noise) if results.noise else None,
        "placement_runs": [sweep_json(run) for run in results.sweep],
        "loops": [loop.record for loop in results.loops],
        "probes": results.probes,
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
    loops = document.get("loops") or []
    if not isinstance(loops, list):
        raise Damaged("loops is not a list")
    runs, aggregates = document.get("runs") or [], document.get("aggregates") or []
    return Results(
        context=context,
        measured=[read_measured(f"results[{n}]", r) for n, r in enumerate(results)],
        noise=read_noise(document.get("noise")),
        sweep=read_sweep(document.get("placement_runs")),
        loops=[read_loop(f"loops[{n}]", loop) for n, loop in enumerate(loops)],
        runs=runs if isinstance(runs, list) else [],
        aggregates=aggregates if isinstance(aggregates, list) else [],
        probes=document.get("probes"),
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
    for key, check, kind in [
        ("toolchain", str, "str"),
        ("deliverable", str, "str"),
        ("label", str, "str"),
    ]:
        if not isinstance(record.get(key), check):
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
        record,
    )

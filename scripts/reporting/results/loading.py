"""The results model read back from results.json by from_json, the mirror
of saving.to_json. A file read may come from anywhere: it is bounded, read
only if it is a regular file, every number in it goes through the one
number reader, and each part is checked before use; older files without
the calls, their quartile or the sweep's quartiles are read, the quartile
falling back to the fastest call's figure, and a field that older files
lack reads as unknown (None)."""

import json
import math
from typing import Any, TypeGuard, TypeVar

from .. import errors
from ..judging import verdicts
from ..machine import calibrate, check, probes
from ..reading import files, number_text, parse
from ..reading.disassembly import Placement
from .records import (
    SCHEMA_VERSION,
    Aggregate,
    FigureRange,
    Loop,
    LoopLimit,
    Measured,
    PlacementRange,
    ProbedCore,
    Results,
    Run,
    RunCalibration,
    RunStates,
    Swept,
    SweepRun,
)

MAX_BYTES = 64 << 20
Value = TypeVar("Value")


class InputError(errors.ReportError):
    pass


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


def is_whole(value: object) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool)


def count_of(value: object) -> int | None:
    """value where it is a whole number of 0 or more, None otherwise."""
    return value if is_whole(value) and value >= 0 else None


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
    if not is_whole(value) or value < least:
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


def text_or_unknown(value: object) -> str:
    return value if isinstance(value, str) else ""


def figure_or_unknown(value: object) -> float | None:
    return float(value) if is_figure(value) else None  # type: ignore[arg-type]


def loop_placement(value: object) -> Placement | None:
    """A loop's placement; None where it is not an object or any of its
    fields is not of its kind."""
    if not isinstance(value, dict):
        return None
    whole = {k: v for k in ("line_offset", "size", "padding") if is_whole(v := value.get(k))}
    flag = {
        k: v
        for k in ("crosses_16", "crosses_32", "crosses_64")
        if isinstance(v := value.get(k), bool)
    }
    if len(whole) < 3 or len(flag) < 3:
        return None
    return Placement(
        line_offset=whole["line_offset"],
        size=whole["size"],
        crosses_16=flag["crosses_16"],
        crosses_32=flag["crosses_32"],
        crosses_64=flag["crosses_64"],
        padding=whole["padding"],
    )


def read_loop(where: str, record: object) -> Loop:
    """A loop, its names and its limit checked; what else it holds is
    unknown where it cannot be read, so that a comparison explains the loop
    as one it cannot use rather than refuse the file."""
    if not isinstance(record, dict):
        raise Damaged(f"{where}.toolchain is missing or not a string")
    for key in ("toolchain", "deliverable", "kernel"):
        if not isinstance(record.get(key), str):
            raise Damaged(f"{where}.{key} is missing or not a string")
    same = record.get("same_code_as")
    code = record.get("code")
    return Loop(
        toolchain=record["toolchain"],
        deliverable=record["deliverable"],
        kernel=record["kernel"],
        address=count_of(record.get("address")),
        same_code_as=(
            tuple(same) if isinstance(same, list) and all(isinstance(s, str) for s in same) else ()
        ),
        start=count_of(record.get("loop_start")),
        end=count_of(record.get("loop_end")),
        elements=count_of(record.get("elements_per_iteration")),
        index_step=text_or_unknown(record.get("index_step")),
        code=code if isinstance(code, str) else None,
        placement=loop_placement(record.get("placement")),
        cycles_per_iteration=figure_or_unknown(record.get("cycles_per_iteration")),
        cycles_per_element=figure_or_unknown(record.get("cycles_per_element")),
        problem=text_or_unknown(record.get("problem")),
        limit=read_limit(f"{where}.limit", record.get("limit")),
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

"""Saved results side by side: two runs compared measurement by measurement
(--compare), and several machines' or toolchains' results in one report
(--merge). Both read results.json files, which may come from anywhere: each
is bounded, read only if it is a regular file, and checked before use."""

import json
import math
import statistics
import textwrap
from dataclasses import dataclass
from typing import Any, NamedTuple

from .. import errors
from . import explain, verdicts
from ..reading import files, parse
from ..writing import markdown, results_json
from ..runs import toolchains
from ..reading.parse import Cell

MAX_BYTES = 64 << 20
RESULT_KEYS: dict[str, type | tuple[type, ...]] = {
    "toolchain": str,
    "deliverable": str,
    "run": int,
    "label": str,
    "clocks": (int, float),
    "ns": (int, float),
}
FIGURE_KEYS = ("clocks", "ns")
# What names each loop, by which the loops are found.
LOOP_KEYS = ("toolchain", "deliverable", "kernel")
# Written by newer reports; each a figure or null where present.
OPTIONAL_FIGURE_KEYS = ("clocks_full", "core_cycles", "core_cycles_quartile", "call_spread_percent")
# The context's fields that a report of several files shows; each may be missing.
CONTEXT_KEYS: dict[str, type | tuple[type, ...]] = {
    "host": str,
    "date": str,
    "commit": (str, type(None)),
    "machine": dict,
}


# A results file as read: JSON, checked by check before use.
Document = dict[str, Any]


class InputError(errors.ReportError):
    pass


def load(path: str) -> Document:
    """The results document at path; InputError says what is wrong with it."""
    try:
        data = files.read_regular(path, MAX_BYTES)
    except files.Unreadable as why:
        raise InputError(f"{path} {why}") from None
    try:
        document = json.loads(data.decode())
    except (UnicodeDecodeError, ValueError) as error:
        raise InputError(f"{path} is not JSON: {str(error)[:200]}") from None
    except RecursionError:
        raise InputError(f"{path} is nested too deeply to be a results file") from None
    problem = check(document)
    if problem:
        raise InputError(f"{path} is not a tavik results file: {problem}")
    return document


def check(document: object) -> str:
    """What keeps document from being read as results, or ""; the parts of
    results.schema.json that this module relies on."""
    if not isinstance(document, dict):
        return "not an object"
    version = results_json.SCHEMA_VERSION
    if document.get("schema_version") != version:
        return f"schema_version is {document.get('schema_version')!r}, not {version}"
    context = document.get("context")
    if not isinstance(context, dict):
        return "no context object"
    for key, kind in CONTEXT_KEYS.items():
        if key in context and not isinstance(context[key], kind):
            return f"context.{key} is not {'an object' if kind is dict else 'a string'}"
    if not isinstance(context.get("machine", {}).get("model", ""), str):
        return "context.machine.model is not a string"
    results = document.get("results")
    if not isinstance(results, list):
        return "no results list"
    for index, result in enumerate(results):
        if not isinstance(result, dict):
            return f"results[{index}] is not an object"
        for key, kind in RESULT_KEYS.items():
            if not isinstance(result.get(key), kind) or isinstance(result.get(key), bool):
                kind_name = getattr(kind, "__name__", "number")
                return f"results[{index}].{key} is missing or not a {kind_name}"
        for key in FIGURE_KEYS + OPTIONAL_FIGURE_KEYS:
            if (key in FIGURE_KEYS or result.get(key) is not None) and not is_figure(result[key]):
                return f"results[{index}].{key} is not a finite figure of 0 or more"
    loops = document.get("loops") or []
    if not isinstance(loops, list):
        return "loops is not a list"
    for index, loop in enumerate(loops):
        for key in LOOP_KEYS:
            if not isinstance(loop, dict) or not isinstance(loop.get(key), str):
                return f"loops[{index}].{key} is missing or not a string"
    calibration = context.get("calibration")
    for key in ("ratio", "tsc_mhz"):
        value = calibration.get(key) if isinstance(calibration, dict) else None
        if value is not None and not is_figure(value):
            return f"context.calibration.{key} is not a finite figure of 0 or more"
    noise = document.get("noise")
    if noise is not None and not (isinstance(noise, dict) and is_figure(noise.get("percent"))):
        return "noise.percent is not a finite figure of 0 or more"
    if noise is not None and noise.get("run_percent") is not None:
        if not is_figure(noise["run_percent"]):
            return "noise.run_percent is not a finite figure of 0 or more"
    return ""


def is_figure(value: object) -> bool:
    """Whether a value can be a time per element: a number, finite, not
    negative, and within what a float holds."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(float(value)) and value >= 0
    except OverflowError:
        return False


def counter_mhz(document: Document) -> float | None:
    calibration = document["context"].get("calibration")
    mhz = calibration.get("tsc_mhz") if isinstance(calibration, dict) else None
    return float(mhz) if mhz else None


def figures(document: Document, core: bool = False) -> dict[Cell, list[float | None]]:
    """Every run's figure per element at full precision, by (toolchain,
    deliverable, label): estimated core cycles with core (None where a run
    has none), counter clocks otherwise. Older files without the full
    figure have it rebuilt from their nanoseconds."""
    mhz = counter_mhz(document)
    by_run: dict[tuple[str, str, int], list[dict]] = {}
    for result in document["results"]:
        by_run.setdefault((result["toolchain"], result["deliverable"], result["run"]), []).append(
            result
        )
    found: dict[Cell, list[float | None]] = {}
    for results in by_run.values():
        if all(r.get("clocks_full") is not None for r in results):
            full = [float(r["clocks_full"]) for r in results]
        else:
            full = verdicts.full_clocks(
                [(float(r["clocks"]), float(r["ns"])) for r in results], mhz
            )
        for result, clocks in zip(results, full):
            value: float | None = clocks
            if core:
                # The verdicts' figure, as the report judges it: the calls'
                # lower quartile; older files have only the minimum.
                cycles = result.get("core_cycles_quartile", result.get("core_cycles"))
                value = float(cycles) if cycles is not None else None
            key = Cell(result["toolchain"], result["deliverable"], result["label"])
            found.setdefault(key, []).append(value)
    return found


def call_spreads(document: Document) -> dict[Cell, float]:
    """How widely each cell's calls spread (p75 over p5, percent): the
    median over its runs, where the file recorded the calls."""
    found: dict[Cell, list[float]] = {}
    for result in document["results"]:
        spread = result.get("call_spread_percent")
        if spread is not None:
            key = Cell(result["toolchain"], result["deliverable"], result["label"])
            found.setdefault(key, []).append(float(spread))
    return {key: statistics.median(values) for key, values in found.items()}


def placement_figures(document: Document) -> dict[Cell, dict[int, list[float]]]:
    """The sweep's counter clocks per element at full precision, by key and
    then by placement offset; empty without a sweep."""
    mhz = counter_mhz(document)
    found: dict[Cell, dict[int, list[float]]] = {}
    for run in document.get("placement_runs") or []:
        if not isinstance(run, dict) or not isinstance(run.get("results"), list):
            continue
        try:
            results = [r for r in run["results"] if is_figure(r["clocks"]) and is_figure(r["ns"])]
            full = verdicts.full_clocks(
                [(float(r["clocks"]), float(r["ns"])) for r in results], mhz
            )
            for result, clocks in zip(results, full):
                key = Cell(run["toolchain"], run["deliverable"], result["label"])
                found.setdefault(key, {}).setdefault(int(run["offset"]), []).append(clocks)
        except (KeyError, TypeError, ValueError, OverflowError):
            continue
    return found


def noise_percent(document: Document) -> tuple[float, float | None, float | None]:
    """The file's noise floors: between cells, within a cell, and what
    placement alone did to the same code (None where it has none)."""
    noise = document.get("noise")
    if not isinstance(noise, dict):
        return 0.0, None, None
    within, placed = noise.get("run_percent"), noise.get("placement_percent")
    return (
        float(noise["percent"]),
        float(within) if within is not None else None,
        float(placed) if placed is not None and is_figure(placed) else None,
    )


def loop_places(document: Document) -> dict[tuple[object, ...], tuple[int, str]]:
    """Where each kernel's measured loop lies and which bytes it is, by
    (toolchain, deliverable, kernel); the loops a file does not name are
    unknown."""
    found: dict[tuple[object, ...], tuple[int, str]] = {}
    for loop in document.get("loops") or []:
        if not isinstance(loop, dict):
            continue
        start, code = loop.get("loop_start"), loop.get("code")
        if type(start) is int and isinstance(code, str):
            key = (loop.get("toolchain"), loop.get("deliverable"), loop.get("kernel"))
            found[key] = (start, code)
    return found


def kernels(document: Document) -> dict[Cell, str]:
    return {
        Cell(r["toolchain"], r["deliverable"], r["label"]): r.get("kernel")
        for r in document["results"]
        if isinstance(r.get("kernel"), str)
    }


def plan_labels(documents: list[Document], plans: parse.Plans) -> list[str]:
    """The measurements' labels in plan order: as the builds' plans give
    them, or where none were read (files compared alone) as the files list
    their results."""
    known = [m.label for m in plans.every]
    return known or list(dict.fromkeys(r.get("label") for d in documents for r in d["results"]))


def order(key: Cell, labels: list[str]) -> tuple:
    toolchain, deliverable, label = key
    try:
        known = toolchains.names()
    except toolchains.ToolchainTableError:
        known = []
    return (
        parse_index(toolchain, known),
        parse_index(deliverable, parse.deliverables()),
        parse_index(label, labels),
        key,
    )


def parse_index(value: str, known: list[str]) -> int:
    return known.index(value) if value in known else len(known)


def in_core_cycles(base: Document, new: Document) -> bool:
    """Whether both files give every run's estimated core cycles, which a
    comparison then uses: a core clock that moved between them does not
    count as a change."""
    return all(
        r.get("core_cycles") is not None for document in (base, new) for r in document["results"]
    )


@dataclass
class Row:
    key: Cell
    base: list[float] | None  # the runs' figures; None on the side that lacks the measurement
    new: list[float] | None
    verdict: verdicts.Verdict | None = None
    tolerance: float = 0.0  # the two minima's resolution, in percent
    why: str = ""  # what differs between the two loops, where the verdict is a change


@dataclass
class Facts:
    """What a comparison rests on: whether in estimated core cycles, the
    noise floors between cells and within a cell (the larger of the two
    files' own), and how many measurements had the one within a cell."""

    core: bool
    between: float
    within: float | None
    same_place: int


class Judged(NamedTuple):
    row: Row
    verdict: verdicts.Verdict
    base: list[float]
    new: list[float]


def judged(rows: list[Row]) -> list[Judged]:
    """The rows with a verdict, which have runs on both sides."""
    return [Judged(r, r.verdict, r.base, r.new) for r in rows if r.verdict and r.base and r.new]


def known_figures(document: Document, core: bool) -> dict[Cell, list[float]]:
    """figures, where every run has one (as in_core_cycles makes sure)."""
    return {
        key: [value for value in values if value is not None]
        for key, values in figures(document, core).items()
    }


def compare(
    base: Document, new: Document, plans: parse.Plans = parse.NO_PLANS
) -> tuple[list[Row], Facts]:
    """A Row per measurement, and the Facts of the comparison."""
    core = in_core_cycles(base, new)
    old, fresh = known_figures(base, core), known_figures(new, core)
    old_swept, new_swept = placement_figures(base), placement_figures(new)
    spread_of = call_spreads(base), call_spreads(new)
    (between_base, within_base, placed_base), (between_new, within_new, placed_new) = map(
        noise_percent, (base, new)
    )
    between = max(between_base, between_new)
    within = (
        max(within_base, within_new) if within_base is not None and within_new is not None else None
    )
    placed = max((p for p in (placed_base, placed_new) if p is not None), default=None)
    places = loop_places(base), loop_places(new)
    saved = explain.saved_loops(base), explain.saved_loops(new)
    kernel_of = kernels(base)
    mhz = counter_mhz(new) or counter_mhz(base)
    same_place = 0
    rows = []
    labels = plan_labels([base, new], plans)
    for key in sorted(set(old) | set(fresh), key=lambda key: order(key, labels)):
        row = Row(key, old.get(key), fresh.get(key))
        rows.append(row)
        if row.base is None or row.new is None:
            continue
        row.tolerance = verdicts.resolution_percent(
            min(row.base), mhz
        ) + verdicts.resolution_percent(min(row.new), mhz)
        # The same loop bytes at the same address in both: the floor within a
        # cell; other code or another address: the floor between cells.
        where = (*key[:2], kernel_of.get(key))
        floor, placement = between, placed
        if within is not None and where in places[0] and places[0][where] == places[1].get(where):
            floor, placement = within, None
            same_place += 1
        base_swept, new_swept_runs = old_swept.get(key), new_swept.get(key)
        spreads = (spread_of[0].get(key), spread_of[1].get(key))
        if base_swept and new_swept_runs:
            row.verdict = verdicts.judge_placements(
                base_swept, new_swept_runs, floor, row.tolerance, spreads=spreads
            )
            if row.verdict:
                row.verdict.ratio = min(row.new) / min(row.base)
        if row.verdict is None:
            row.verdict = verdicts.judge(
                row.base,
                row.new,
                floor,
                row.tolerance,
                spreads=spreads,
                placement_percent=placement,
            )
        if row.verdict.word in explain.EXPLAINED:
            row.why = explain.why_saved(
                saved[0].get(where), saved[1].get(where), (min(row.base), min(row.new))
            )
    return rows, Facts(core, between, within, same_place)


def method_text(facts: Facts) -> str:
    between, within = facts.between, facts.within
    floors = (
        f"the noise floor: {within:.1f}% for the {facts.same_place} measurements whose loop is"
        " the same bytes at the same address in both files (how far a cell's minimum moves when"
        f" its best run is left out), {between:.1f}% for the others (what the pairs of cells"
        " that run the same code stayed within, 9 in 10 of them)"
        if facts.same_place
        else f"the noise floor of {between:.1f}% that 9 in 10 pairs of cells running the same"
        " code stayed within"
        if between
        else "the noise floor (neither file measured one)"
    )
    return (
        "A change is one that every test finds, each on the log of the ratio so that judging the"
        " files the other way round gives the mirrored verdict: the runs' ranges lie apart"
        f" (or, with {verdicts.RANK_TEST_RUNS} or more runs a side, the Mann-Whitney U rank test"
        f" gives p < {verdicts.ALPHA}), it exceeds {floors} either way (a slow-down by more than"
        " the floor or a speed-up by more than its mirror), it holds with any one run of a side"
        f" of {verdicts.ONE_RUN_LEFT_OUT} or more left out, and with a placement sweep on both"
        " sides it holds at every placement. Otherwise the change is"
        f" {verdicts.SAME} where every run of one file lies within"
        f" {verdicts.SAME_MARGIN_PERCENT:.0f}% of every run of the other, and"
        f" {verdicts.CANNOT_TELL} where not."
    )


def unit_text(core: bool) -> str:
    return (
        "Estimated core cycles per element (each run's lower quartile of its calls, by the clock"
        " timed around them; without recorded calls, its counter clocks at full precision times"
        " that run's calibration)"
        if core
        else "Counter clocks per element at full precision (rebuilt from the nanoseconds at the"
        " counter's rate)"
    )


def one_side_line(rows: list[Row], side: str, name: str) -> list[str]:
    keys = [row.key for row in rows if getattr(row, side) is None]
    if not keys:
        return []
    where = dict.fromkeys(f"{k.toolchain} {k.deliverable}" for k in keys)
    return [
        markdown.escape(
            f"Only in {name}: {len(keys)} measurement{'s' if len(keys) > 1 else ''}"
            f" ({', '.join(where)})."
        )
    ]


def geometric_line(toolchain: str, rows: list[Row]) -> str:
    compared = [found.verdict for found in judged(rows) if found.row.key.toolchain == toolchain]
    ratios = [verdict.ratio for verdict in compared if 0 < verdict.ratio < math.inf]
    if not ratios:
        return ""
    counts = ", ".join(
        f"{sum(1 for v in compared if v.word == word)} {word}" for word in verdicts.WORDS
    )
    mean = verdicts.geometric_mean(ratios)
    return (
        f"{markdown.escape(toolchain)}: new/base geometric mean {mean:.3f}"
        f" over {len(ratios)} measurements (range {min(ratios):.3f}–{max(ratios):.3f}); {counts}."
    )


def compare_text(rows: list[Row], facts: Facts, base_name: str, new_name: str) -> str:
    heading = f"{unit_text(facts.core)}, the minimum over the runs, {base_name} against {new_name}."
    parts = [
        textwrap.fill(markdown.escape(heading), 100, break_on_hyphens=False),
        textwrap.fill(method_text(facts), 100, break_on_hyphens=False),
        "",
    ]
    compared = judged(rows)
    for toolchain in dict.fromkeys(found.row.key.toolchain for found in compared):
        table, reasons = [], []
        for row, verdict, base, new in compared:
            t, deliverable, label = row.key
            if t != toolchain:
                continue
            table.append(
                [
                    markdown.escape(parse.short_label(label)),
                    markdown.escape(deliverable),
                    f"{min(base):.3f}",
                    f"{min(new):.3f}",
                    f"{verdict.ratio:.3f}",
                    f"{verdict.p:.3f}" if verdict.p is not None else "–",
                    verdict.word,
                ]
            )
            if verdict.why:
                reasons.append(
                    f"- {markdown.escape(parse.short_label(label))} {markdown.escape(deliverable)}:"
                    f" {verdict.why}"
                )
            if row.why:
                reasons.append(
                    f"- {markdown.escape(parse.short_label(label))} {markdown.escape(deliverable)}:"
                    f" {verdict.word}; why: {row.why}"
                )
        parts += [
            f"{markdown.escape(toolchain)}:",
            "",
            markdown.table(
                ["measurement", "deliverable", "base", "new", "new/base", "p", "change"],
                table,
                right=(2, 3, 4, 5),
            ),
        ]
        parts += reasons + ([""] if reasons else [])
    lines = [
        geometric_line(t, rows)
        for t in dict.fromkeys(found.row.key.toolchain for found in compared)
    ]
    parts += [line for line in lines if line]
    parts += one_side_line(rows, "new", base_name) + one_side_line(rows, "base", new_name)
    return "\n".join(parts)


def slower_than(rows: list[Row], percent: float) -> list[Row]:
    """The rows called slower by more than percent (beyond the figures'
    resolution)."""
    return [
        row
        for row, verdict, base, new in judged(rows)
        if verdict.word == verdicts.SLOWER
        and verdicts.beyond(verdicts.log_ratio(min(base), min(new)), percent, row.tolerance)
    ]


def merge_text(documents: list[Document], names: list[str]) -> str:
    """A report of several results files side by side: each machine's
    counter rate, calibration and warnings, then a table per toolchain, a
    row per measurement and deliverable, a column per file, in estimated
    core cycles and in nanoseconds."""
    parts = ["# tavik: results side by side", ""]
    for number, (document, name) in enumerate(zip(documents, names), start=1):
        context = document["context"]
        machine = context.get("machine") or {}
        calibration = (
            context.get("calibration") if isinstance(context.get("calibration"), dict) else {}
        )
        ratio, mhz = calibration.get("ratio"), calibration.get("tsc_mhz")
        parts.append(
            markdown.escape(
                f"- {number}: {name}: host {context.get('host', '?')}, {machine.get('model', '?')},"
                f" {context.get('date', '?')}, commit {(context.get('commit') or '?')[:12]};"
                f" counter {f'{mhz:.2f} MHz' if mhz else 'rate unknown'}, "
                + (f"{ratio:.4f} core cycles per tick" if ratio else "no calibration")
            )
        )
        warnings = context.get("warnings")
        for warning in warnings if isinstance(warnings, list) else []:
            parts.append("  - warning: " + markdown.escape(str(warning)[:400]))
    parts += [
        "",
        "Each cell: estimated core cycles / nanoseconds per element, the minimum over that file's"
        " runs (core cycles: the runs' counter clocks times their calibration); ? where a file has"
        " no calibration, – where it has no such measurement. Counter clocks are left out: their"
        " rate differs from machine to machine.",
        "",
    ]
    cycles = [figures(document, core=True) for document in documents]
    ns = [ns_figures(document) for document in documents]
    labels = plan_labels(documents, parse.NO_PLANS)
    keys = sorted(set().union(*ns), key=lambda key: order(key, labels))

    def cell(c: dict[Cell, list[float | None]], n: dict[Cell, list[float]], key: Cell) -> str:
        if key not in n:
            return "–"
        known = [v for v in c.get(key, []) if v is not None]
        return f"{min(known):.2f}" if known else "?"

    for toolchain in dict.fromkeys(key.toolchain for key in keys):
        rows = [
            [markdown.escape(parse.short_label(key.label)), markdown.escape(key.deliverable)]
            + [
                f"{cell(c, n, key)} / {min(n[key]):.3f}" if key in n else "–"
                for c, n in zip(cycles, ns)
            ]
            for key in keys
            if key.toolchain == toolchain
        ]
        parts += [
            f"## {markdown.escape(toolchain)}",
            "",
            markdown.table(
                ["measurement", "deliverable"] + [str(n) for n in range(1, len(ns) + 1)],
                rows,
                right=range(2, len(ns) + 2),
            ),
        ]
    return "\n".join(parts)


def ns_figures(document: Document) -> dict[Cell, list[float]]:
    found: dict[Cell, list[float]] = {}
    for result in document["results"]:
        key = Cell(result["toolchain"], result["deliverable"], result["label"])
        found.setdefault(key, []).append(float(result["ns"]))
    return found

"""Saved results side by side: two runs compared measurement by measurement
(--compare), and several machines' or toolchains' results in one report
(--merge). Both read results.json files through the results model, and
judge as the report does."""

import math
import statistics
import textwrap
from dataclasses import dataclass
from typing import NamedTuple

from . import explain, verdicts
from ..reading import parse
from ..reading.parse import Cell
from ..runs import toolchains
from ..writing import markdown
from ..results.records import Results


def plan_labels(documents: list[Results], plans: parse.Plans) -> list[str]:
    """The measurements' labels in plan order: as the builds' plans give
    them, or where none were read (files compared alone) as the files list
    their results."""
    known = [m.label for m in plans.every]
    return known or list(dict.fromkeys(m.result.label for d in documents for m in d.measured))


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


def floors(
    base: verdicts.NoiseFloor | None, new: verdicts.NoiseFloor | None
) -> tuple[float, float | None, float | None]:
    """The larger of two files' noise floors: between cells, within a cell
    (None unless both measured one), and what placement alone did to the
    same code (None where neither measured it)."""
    between = max((f.percent for f in (base, new) if f), default=0.0)
    within = (
        max(base.run_percent, new.run_percent)
        if base and new and base.run_percent is not None and new.run_percent is not None
        else None
    )
    placed = max((f.placement_percent for f in (base, new) if f and f.pairs), default=None)
    return between, within, placed


def median_spreads(results: Results) -> dict[Cell, float]:
    """How widely each cell's calls spread: the median over its runs."""
    return {key: statistics.median(v) for key, v in results.call_spreads().items()}


def compare(
    base: Results, new: Results, plans: parse.Plans = parse.NO_PLANS
) -> tuple[list[Row], Facts]:
    """A Row per measurement, and the Facts of the comparison: in estimated
    core cycles where both files give every run's, so that a core clock
    that moved between them does not count as a change."""
    core = base.in_core_cycles and new.in_core_cycles
    old, fresh = base.runs_of(core), new.runs_of(core)
    swept = base.swept(), new.swept()
    spread_of = median_spreads(base), median_spreads(new)
    between, within, placed = floors(base.noise, new.noise)
    places = base.places(), new.places()
    saved = [{loop.key: loop for loop in results.loops} for results in (base, new)]
    kernel_of = base.kernels()
    mhz = new.counter_mhz or base.counter_mhz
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
        where = (key.toolchain, key.deliverable, kernel_of.get(key, ""))
        floor, placement = between, placed
        if within is not None and where in places[0] and places[0][where] == places[1].get(where):
            floor, placement = within, None
            same_place += 1
        row.verdict = verdicts.judge_cell(
            row.base,
            row.new,
            floor,
            row.tolerance,
            spreads=(spread_of[0].get(key), spread_of[1].get(key)),
            placement_percent=placement,
            swept=(swept[0].get(key), swept[1].get(key)),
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


def merge_text(documents: list[Results], names: list[str]) -> str:
    """A report of several results files side by side: each machine's
    counter rate, calibration and warnings, then a table per toolchain, a
    row per measurement and deliverable, a column per file, in estimated
    core cycles and in nanoseconds."""
    parts = ["# tavik: results side by side", ""]
    for number, (document, name) in enumerate(zip(documents, names), start=1):
        context = document.context
        machine = context.get("machine") or {}
        given = context.get("calibration")
        calibration = given if isinstance(given, dict) else {}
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
    cycles = [document.runs_of(core=True) for document in documents]
    ns = [document.ns_of() for document in documents]
    labels = plan_labels(documents, parse.NO_PLANS)
    keys = sorted(set().union(*ns), key=lambda key: order(key, labels))

    def cell(c: dict[Cell, list[float]], n: dict[Cell, list[float]], key: Cell) -> str:
        if key not in n:
            return "–"
        known = c.get(key)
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

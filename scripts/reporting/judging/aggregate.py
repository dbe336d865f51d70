"""What a report knows, gathered once from its runs for every file it
writes: a column of figures per toolchain and deliverable, the summary's
comparisons, the noise floor, the sweep's runs and the runs whose clock
moved. The files themselves are written by report_md, loops_md,
results_csv, results_json, gbench and chart."""

import dataclasses
import statistics
from collections.abc import Sequence
from typing import Callable, NamedTuple

from ..machine import calibrate, binding, check
from . import limits, verdicts
from ..reading import parse
from ..runs import twins
from .pairs import PAIRS
from ..reading.loops import KernelLoop
from ..reading.parse import Cell
from ..runs.placement import CellJudge, Spread
from ..machine.probes import Probes

SPREAD_FLAG_PERCENT = 3.0
# A single run's clock that moved by more than this between the calibrations
# around it is named.
CLOCK_MOVED_PERCENT = 1.0

RunKey = tuple[str, str, int]
RunFigures = calibrate.RunFigures
# The sweep's figures by cell, then by offset: as swept_figure gives them.
Swept = dict[Cell, dict[int, list[float]]]


@dataclasses.dataclass(frozen=True, kw_only=True)
class Report:
    """Everything one report is made of, once the runs, the sweep and the
    loops are known."""

    toolchains: list[str]
    outcomes: list[parse.Outcome]
    plans: parse.Plans
    machine: calibrate.Machine
    calibration: calibrate.Calibration
    mcpu: str | None = None
    # Of the machine and the runs' conditions; those of the figures are the
    # Results'.
    warnings: list[str] = dataclasses.field(default_factory=list)
    loops: dict[tuple[str, str], list[KernelLoop]] = dataclasses.field(default_factory=dict)
    repeat: int = 1
    # Toolchains, deliverables or parts left out, and why.
    notes: list[str] = dataclasses.field(default_factory=list)
    # Date, host, commit, versions: see results/results.schema.json.
    context: dict = dataclasses.field(default_factory=dict)
    # The placement sweep's Spread of each cell
    placements: dict[Cell, Spread] = dataclasses.field(default_factory=dict)
    placement_count: int = 0
    # The sweep's runs: (offset, parse.Outcome)
    placement_runs: Sequence[tuple[int, parse.Outcome]] = dataclasses.field(default_factory=list)
    probes: Probes | None = None
    # The brief calibrations just before and just after each run
    run_calibrations: dict[RunKey, tuple[calibrate.Brief, calibrate.Brief]] = dataclasses.field(
        default_factory=dict
    )
    # The machine's state for measuring on the CPU the report measured on
    machine_check: check.MachineCheck | None = None

    def run_figures(self, outcome: parse.Outcome) -> RunFigures:
        return run_figures(self.run_calibrations, self.calibration, outcome)


def run_figures(
    run_calibrations: dict[RunKey, tuple[calibrate.Brief, calibrate.Brief]],
    calibration: calibrate.Calibration,
    outcome: parse.Outcome,
) -> RunFigures:
    """A run's counter rate (MHz), core cycles per tick, how far its clock
    moved (percent) and its highest clock: its own calibrations', or the
    report's; where a twin recorded its calls, how far the clock moved is
    the most that it moved around one measurement's calls, and the highest
    clock is the highest of all timed in the run."""
    briefs = run_calibrations.get((outcome.toolchain, outcome.deliverable, outcome.run))
    found = calibrate.run_figures(*briefs) if briefs else None
    if found is None or found.ratio is None:
        found = RunFigures(calibration.ratio, calibration.tsc_mhz, None)
    recorded = [r.calls for r in outcome.results if r.calls]
    if recorded:
        found = dataclasses.replace(
            found,
            moved_percent=max(calls.moved_percent for calls in recorded),
            highest_ratio=max(
                [found.highest_ratio or 0.0]
                + [clock for calls in recorded for clock in (calls.clock_before, calls.clock_after)]
            ),
        )
    return found


@dataclasses.dataclass
class Figure:
    minimum: float
    median: float
    maximum: float
    spread_percent: float
    runs: int

    @property
    def flagged(self) -> bool:
        return self.runs > 1 and self.spread_percent > SPREAD_FLAG_PERCENT


@dataclasses.dataclass
class Column:
    toolchain: str
    deliverable: str
    kind: parse.Kind
    messages: list[str]
    clocks: dict[str, Figure]  # label -> Figure of the clocks as printed
    ns: dict[str, Figure]
    gate: str = ""  # twins.GATE where the twin ran in the deliverable's place
    stray: str = ""  # where its runs ran otherwise than asked (binding.stray)
    # label -> each run's counter clocks at full precision, in run order
    full_runs: dict[str, list[float]] = dataclasses.field(default_factory=dict)
    # label -> each run's estimated core cycles per element of its fastest call
    cycle_runs: dict[str, list[float | None]] = dataclasses.field(default_factory=dict)
    plan: list[parse.Measurement] = dataclasses.field(default_factory=list)
    # label -> each run's lower quartile of its calls in core cycles per
    # element (its minimum where no calls were recorded): the verdicts' figure
    quartile_runs: dict[str, list[float | None]] = dataclasses.field(default_factory=dict)
    # label -> each run's spread of its calls (p75 over p5, percent), where recorded
    call_spreads: dict[str, list[float]] = dataclasses.field(default_factory=dict)
    # label -> each run's fastest call in core cycles per element at the
    # highest clock timed in that run: a clock that changes during the calls
    # can escape the calibrations around them, so no call is known to have
    # run at a faster one
    fastest_clock_runs: dict[str, list[float | None]] = dataclasses.field(default_factory=dict)

    @property
    def full(self) -> dict[str, Figure]:
        return {label: figure(values) for label, values in self.full_runs.items()}

    @property
    def shown_clocks(self) -> dict[str, Figure]:
        """The clocks as the deliverable printed them, for display, with the
        spread of the full-precision figures."""
        full = self.full
        return {
            label: dataclasses.replace(found, spread_percent=full[label].spread_percent)
            for label, found in self.clocks.items()
        }

    @property
    def cycles(self) -> dict[str, Figure]:
        """label -> Figure of the runs' fastest calls in core cycles; {}
        without calibrations."""
        return known_figures(self.cycle_runs)

    @property
    def at_fastest_clock(self) -> dict[str, Figure]:
        """label -> Figure of fastest_clock_runs; {} without calibrations."""
        return known_figures(self.fastest_clock_runs)

    @property
    def quartiles(self) -> dict[str, Figure]:
        """label -> Figure of the runs' lower quartiles in core cycles, the
        verdicts' figure; {} without calibrations."""
        return known_figures(self.quartile_runs)

    def call_spread(self, label: str) -> float | None:
        """How widely the cell's calls spread (p75 over p5, percent): the
        median over its runs, None where no calls were recorded."""
        spreads = self.call_spreads.get(label)
        return statistics.median(spreads) if spreads else None

    @property
    def title(self) -> str:
        return f"{self.toolchain} {self.deliverable}"

    def cell(self, label: str) -> Cell:
        return Cell(self.toolchain, self.deliverable, label)


def known_figures(runs: dict[str, list[float | None]]) -> dict[str, Figure]:
    """label -> Figure of the runs, or {} where any run lacks its figure."""
    found = {}
    for label, values in runs.items():
        known = [value for value in values if value is not None]
        if len(known) < len(values):
            return {}
        found[label] = figure(known)
    return found


def figure(values: list[float]) -> Figure:
    low = min(values)
    spread = (max(values) - low) / low * 100.0 if low > 0 else 0.0
    return Figure(low, statistics.median(values), max(values), spread, len(values))


class FullFigure(NamedTuple):
    """A result's counter clocks at full precision, its estimated core
    cycles per element of its fastest call and its lower quartile of the
    calls (the same without recorded calls; None without a calibration),
    its calls' spread (p75 over p5, percent; None without calls), and its
    fastest call at the highest clock timed in its run (None without a
    calibration)."""

    clocks: float
    cycles: float | None
    quartile: float | None = None
    call_spread: float | None = None
    at_fastest_clock: float | None = None


def recorded_figure(calls: parse.Calls, highest_ratio: float | None) -> FullFigure:
    """The FullFigure of a result whose calls were recorded: by the clock
    timed around them."""
    clocks = min(calls.tsc) / parse.ELEMENTS
    return FullFigure(
        clocks,
        clocks * calls.clock,
        verdicts.lower_quartile(calls.cycles()),
        verdicts.call_spread_percent(calls.tsc),
        clocks * max(highest_ratio or 0.0, calls.clock_before, calls.clock_after),
    )


def full_figures(
    outcome: parse.Outcome, run_figures: Callable[[parse.Outcome], RunFigures] | None
) -> list[FullFigure]:
    """The FullFigure of each result of an outcome, in its order;
    run_figures(outcome) gives its RunFigures."""
    found = run_figures(outcome) if run_figures else RunFigures(None, None, None)
    mhz, ratio = found.tsc_mhz, found.ratio
    highest = found.highest_ratio or ratio
    full = verdicts.full_clocks([(r.clocks, r.ns) for r in outcome.results], mhz)
    return [
        recorded_figure(r.calls, highest)
        if r.calls
        else FullFigure(
            clocks,
            clocks * ratio if ratio else None,
            clocks * ratio if ratio else None,
            at_fastest_clock=clocks * highest if highest else None,
        )
        for r, clocks in zip(outcome.results, full)
    ]


def columns(
    outcomes: list[parse.Outcome],
    toolchains: list[str],
    plans: parse.Plans,
    run_figures: Callable[[parse.Outcome], RunFigures] | None = None,
) -> list[Column]:
    """A column per toolchain and deliverable, in the order of toolchains
    and of the deliverables, by the deliverable's plan; a deliverable with
    any failed run is failed.
    run_figures(outcome) gives each run's counter rate and calibration
    (Report.run_figures); without it the printed clocks are the full ones."""
    found = []
    for toolchain in toolchains:
        for deliverable in parse.deliverables():
            mine = [
                o for o in outcomes if o.toolchain == toolchain and o.deliverable == deliverable
            ]
            if not mine:
                continue
            kinds = {o.kind for o in mine}
            kind = (
                parse.Kind.FAILED if parse.Kind.FAILED in kinds or len(kinds) > 1 else kinds.pop()
            )
            messages = sorted({o.message for o in mine if o.kind != parse.Kind.FIGURES})
            clocks: dict[str, Figure] = {}
            ns: dict[str, Figure] = {}
            full_runs: dict[str, list[float]] = {}
            cycle_runs: dict[str, list[float | None]] = {}
            quartile_runs: dict[str, list[float | None]] = {}
            call_spreads: dict[str, list[float]] = {}
            fastest_clock_runs: dict[str, list[float | None]] = {}
            if kind == parse.Kind.FIGURES:
                for measurement in plans.of[deliverable]:
                    rows = [r for o in mine for r in o.results if r.label == measurement.label]
                    clocks[measurement.label] = figure([r.clocks for r in rows])
                    ns[measurement.label] = figure([r.ns for r in rows])
                for outcome in mine:
                    for result, full in zip(outcome.results, full_figures(outcome, run_figures)):
                        full_runs.setdefault(result.label, []).append(full.clocks)
                        cycle_runs.setdefault(result.label, []).append(full.cycles)
                        quartile_runs.setdefault(result.label, []).append(full.quartile)
                        if full.call_spread is not None:
                            call_spreads.setdefault(result.label, []).append(full.call_spread)
                        fastest_clock_runs.setdefault(result.label, []).append(
                            full.at_fastest_clock
                        )
            gate = twins.GATE if all(o.gate == twins.GATE for o in mine) else ""
            found.append(
                Column(
                    toolchain,
                    deliverable,
                    kind,
                    messages,
                    clocks,
                    ns,
                    gate,
                    binding.column_stray(mine),
                    full_runs,
                    cycle_runs,
                    plans.of[deliverable],
                    quartile_runs,
                    call_spreads,
                    fastest_clock_runs,
                )
            )
    return found


def kernel_loop(
    analysed: dict[tuple[str, str], list[KernelLoop]],
    column: Column,
    measurement: parse.Measurement,
) -> KernelLoop | None:
    """The analysed loop of a measurement's kernel in a column's executable,
    or None."""
    by_kernel = {k.kernel: k for k in analysed.get((column.toolchain, column.deliverable), [])}
    return by_kernel.get(measurement.kernel)


def cell_runs(column: Column, label: str) -> list[float]:
    """A cell's runs by the verdicts' figure: the lower quartile of each
    run's calls in estimated core cycles, or the counter clocks at full
    precision without calibrations."""
    if column.quartiles:
        return [value for value in column.quartile_runs[label] if value is not None]
    return column.full_runs[label]


def has_runs(column: Column, label: str) -> bool:
    return label in column.full_runs and bool(cell_runs(column, label))


def wide_cells(all_columns: list[Column]) -> list[tuple[Column, str, float]]:
    """The cells whose calls spread more widely than steady code's, with
    their spread."""
    return [
        (column, label, spread)
        for column in all_columns
        for label in column.call_spreads
        if (spread := column.call_spread(label) or 0.0) > verdicts.WIDE_SPREAD_PERCENT
    ]


def swept_runs(
    placement_runs: Sequence[tuple[int, parse.Outcome]],
    run_figures: Callable[[parse.Outcome], RunFigures] | None = None,
) -> Swept:
    """The sweep's figures by cell and then by
    placement offset: as swept_figure gives them."""
    found: Swept = {}
    for offset, outcome in placement_runs:
        for result, full in zip(outcome.results, full_figures(outcome, run_figures)):
            key = Cell(outcome.toolchain, outcome.deliverable, result.label)
            found.setdefault(key, {}).setdefault(offset, []).append(swept_figure(full))
    return found


def swept_figure(full: FullFigure) -> float:
    """A placement twin's figure: the lower quartile of its calls in core
    cycles where they were recorded, its full-precision clocks otherwise."""
    return full.quartile if full.call_spread is not None and full.quartile else full.clocks


def judge_cells(
    theirs: Column,
    their_label: str,
    mine: Column,
    my_label: str,
    floor: verdicts.NoiseFloor,
    swept: Swept | None = None,
) -> verdicts.Verdict:
    """The Verdict on mine's cell against theirs: where both were swept,
    over today's placement and the sweep's; otherwise over their runs,
    saying where the placement effect the floor measured may explain a
    change."""
    swept = swept or {}
    return verdicts.judge_cell(
        cell_runs(theirs, their_label),
        cell_runs(mine, my_label),
        floor.percent,
        spreads=(theirs.call_spread(their_label), mine.call_spread(my_label)),
        placement_percent=floor.placement_percent if floor.pairs else None,
        swept=(swept.get(theirs.cell(their_label)), swept.get(mine.cell(my_label))),
    )


def cell_judge(
    all_columns: list[Column], floor: verdicts.NoiseFloor, swept: Swept | None = None
) -> CellJudge:
    """The report's judge on any two cells with figures, new against base,
    as the summary judges its pairs; None where either cell has none."""
    shown = {(c.toolchain, c.deliverable): c for c in all_columns if c.kind == parse.Kind.FIGURES}

    def judged(base: Cell, new: Cell) -> verdicts.Verdict | None:
        theirs, mine = shown.get(base[:2]), shown.get(new[:2])
        if not (theirs and mine and has_runs(theirs, base.label) and has_runs(mine, new.label)):
            return None
        return judge_cells(theirs, base.label, mine, new.label, floor, swept)

    return judged


def common_word(words: list[str]) -> str:
    return words[0] if len(set(words)) == 1 else verdicts.CANNOT_TELL


class Judgement(NamedTuple):
    """One measurement's verdict on new against base."""

    measurement: parse.Measurement
    base: Column
    new: Column
    verdict: verdicts.Verdict


@dataclasses.dataclass
class SummaryRow:
    """One deliverable against the one it differs from in one setting, over
    the measurements of one directive group."""

    toolchain: str
    group: str  # the directive group's name
    deliverable: str  # marked where its twin measured it
    base: str
    setting: str
    # The geometric means of the verdicts' figures (the cells' lowest run of
    # the calls' lower quartiles in core cycles) and of the counter clocks'
    # minima, the deliverable's and the base's; cycles None without calibrations.
    cycles: tuple[float, float] | None
    clocks: tuple[float, float]
    ratios: list[float]  # per measurement, the deliverable's over the base's
    faster: int  # measurements whose verdict is faster
    change: str  # the verdict where all agree
    judged: list[Judgement] = dataclasses.field(default_factory=list)


def summary_rows(
    all_columns: list[Column],
    toolchains: list[str],
    plans: parse.Plans,
    floor: verdicts.NoiseFloor | None = None,
    swept: Swept | None = None,
) -> list[SummaryRow]:
    """Per toolchain, compared pair of deliverables and directive group: the
    per-measurement ratios, the geometric means of both in core cycles and
    clocks, and how many measurements the verdicts call faster."""
    rows = []
    for toolchain in toolchains:
        shown = {
            c.deliverable: c
            for c in all_columns
            if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES
        }
        for deliverable, base, setting, _ in PAIRS:
            if deliverable not in shown or base not in shown:
                continue
            mine, theirs = shown[deliverable], shown[base]
            for group, name in plans.group_names.items():
                plan = [m for m in mine.plan if m.group == group and m in theirs.plan]
                if not plan:
                    continue
                found = [
                    judge_cells(
                        theirs, m.label, mine, m.label, floor or verdicts.NoiseFloor(), swept
                    )
                    for m in plan
                ]
                words = [v.word for v in found]

                def means(figures: dict[str, Figure]) -> float | None:
                    if not figures:
                        return None
                    return verdicts.geometric_mean([figures[m.label].minimum for m in plan])

                cycles = means(mine.quartiles), means(theirs.quartiles)
                clocks = means(mine.full), means(theirs.full)
                rows.append(
                    SummaryRow(
                        toolchain,
                        name,
                        twins.mark(deliverable, mine),
                        base,
                        setting,
                        (cycles[0], cycles[1])
                        if cycles[0] is not None and cycles[1] is not None
                        else None,
                        (clocks[0] or 0.0, clocks[1] or 0.0),
                        [v.ratio for v in found],
                        words.count(verdicts.FASTER),
                        common_word(words),
                        [Judgement(m, theirs, mine, v) for m, v in zip(plan, found)],
                    )
                )
    return rows


def noise_floor(
    all_columns: list[Column], analysed: dict[tuple[str, str], list[KernelLoop]]
) -> verdicts.NoiseFloor:
    """This run's NoiseFloor: the cells of a toolchain whose innermost loops
    are the same bytes (one kernel at two addresses, the basic plan's
    kernels in three deliverables, kernels the linker folded) measured
    against each other, in estimated core cycles where the runs have them."""
    cells = []
    for column in all_columns:
        for measurement in column.plan:
            if measurement.label not in column.full_runs:
                continue
            kernel = kernel_loop(analysed, column, measurement)
            loop = kernel.chosen if kernel else None
            code = (
                (column.toolchain, b"".join(i.raw for i in loop.instructions), loop.elements)
                if loop and loop.instructions
                else None
            )
            cells.append(
                (
                    f"{column.deliverable} {parse.short_label(measurement.label)}",
                    code,
                    cell_runs(column, measurement.label),
                )
            )
    return verdicts.noise_floor(cells)


class MovedRun(NamedTuple):
    outcome: parse.Outcome
    percent: float  # how far its clock moved between the calibrations around it


def moved_runs(report: Report, all_columns: list[Column]) -> list[MovedRun]:
    """The runs whose clock moved, between the calibrations just before and
    just after them, by more than their cells spread over the runs in core
    cycles (and by more than CLOCK_MOVED_PERCENT)."""
    spread = {}
    for column in all_columns:
        values = [f.spread_percent for f in (column.cycles or column.full).values() if f.runs > 1]
        spread[(column.toolchain, column.deliverable)] = (
            statistics.median(values) if values else 0.0
        )
    found = []
    for outcome in report.outcomes:
        moved = report.run_figures(outcome).moved_percent
        limit = max(spread.get((outcome.toolchain, outcome.deliverable), 0.0), CLOCK_MOVED_PERCENT)
        if moved is not None and moved > limit:
            found.append(MovedRun(outcome, moved))
    return found


@dataclasses.dataclass(frozen=True)
class Results:
    """A report's runs and what follows from them, for its files."""

    report: Report
    columns: list[Column]
    floor: verdicts.NoiseFloor
    swept: Swept
    moved: list[MovedRun]
    summary: list[SummaryRow]
    # The limit of each figure's loop in core cycles per element, for the chart
    limits: dict[Cell, float]
    # The report's warnings and those of its figures
    warnings: list[str]
    # The report's notes and those of writing it
    notes: list[str]


def gather(report: Report, notes: Sequence[str] = ()) -> Results:
    """The Results of a report, with notes of how it was written."""
    all_columns = columns(report.outcomes, report.toolchains, report.plans, report.run_figures)
    floor = noise_floor(all_columns, report.loops)
    swept = swept_runs(report.placement_runs, report.run_figures)
    return Results(
        report,
        all_columns,
        floor,
        swept,
        moved_runs(report, all_columns),
        summary_rows(all_columns, report.toolchains, report.plans, floor, swept),
        limits.chart_limits(all_columns, report.loops, report.calibration.ratio),
        report.warnings
        + limits.below_limit_warnings(all_columns, report.loops, report.calibration),
        report.notes + list(notes),
    )

"""The placement sweep: the deliverables' measured code run again from
placement twins, the same objects linked with the measured code moved by
the offsets that the build's product table lists with their files (built by
the target `placements` into build/<toolchain>/measure/), so that a figure
can be told apart from where its loop happens to lie.

Per measurement the sweep gives the figure at today's placement (the
executable the report measures anyway: the deliverable, or its measurement
twin where the gate refuses the processor) and the range over every
placement and run. Two cells are compared by the report's one judge, the
summary's: a change must hold at every placement both were swept at, on
the verdicts' figure; a difference it does not find is no speed-up, and the
comparison then says at how many placements each is the faster."""

import statistics
from dataclasses import dataclass, field
from typing import Callable, Iterable, NamedTuple

from ..writing import markdown
from ..reading import parse
from . import run
from ..judging import verdicts
from ..judging.pairs import PAIRS

NOISE = "within placement noise"
# Today's figure this far from the sweep's median is named.
OFF_TODAY_PERCENT = 10.0
# Without a sweep a speed-up may come from where a loop happens to lie alone.
UNSWEPT = (
    "no placement sweep: a difference between two cells may come from where their loops happen to"
    " lie rather than from their code; scripts/run --thorough tells the two apart"
)


def offsets(offered: list[int], count: int) -> list[int]:
    """The first count offsets offered; ValueError beyond those there are."""
    if not 1 <= count <= len(offered):
        raise ValueError(f"--placements takes 1 to {len(offered)}, not {count}")
    return offered[:count]


@dataclass
class Spread:
    """One measurement's clocks per element at today's placement (the
    minimum of its runs there) and over every placement and run."""

    today: float
    minimum: float
    median: float
    maximum: float
    # offset -> the minimum of that placement's runs
    by_offset: dict[int, float] = field(default_factory=dict)
    runs: int = 0


ClocksOf = Callable[[parse.Outcome], list[float]]
# (base cell, new cell) -> the report's verdict on new against base, None
# where either has no figures
CellJudge = Callable[[parse.Cell, parse.Cell], verdicts.Verdict | None]


def printed_clocks(outcome: parse.Outcome) -> list[float]:
    return [result.clocks for result in outcome.results]


def figures_of(
    outcome: parse.Outcome, clocks_of: ClocksOf = printed_clocks
) -> dict[parse.Cell, float]:
    """The clocks of one run by cell; clocks_of(outcome) gives the run's
    clocks in the order of its results."""
    return {result.cell: clocks for result, clocks in zip(outcome.results, clocks_of(outcome))}


def spreads(
    today: list[parse.Outcome],
    swept: Iterable[tuple[int, parse.Outcome]],
    clocks_of: ClocksOf = printed_clocks,
) -> dict[parse.Cell, Spread]:
    """Spread per cell, from the outcomes at
    today's placement and the sweep's (offset, Outcome) pairs; only figures
    at today's placement have one. clocks_of(outcome) gives a run's clocks
    (the report's: at full precision)."""
    values: dict[parse.Cell, tuple[list[float], dict[int, list[float]]]] = {}
    for outcome in today:
        for key, clocks in figures_of(outcome, clocks_of).items():
            values.setdefault(key, ([], {}))[0].append(clocks)
    for offset, outcome in swept:
        for key, clocks in figures_of(outcome, clocks_of).items():
            if key in values:
                values[key][1].setdefault(offset, []).append(clocks)
    found = {}
    for key, (here, moved) in values.items():
        every = here + [value for runs in moved.values() for value in runs]
        found[key] = Spread(
            min(here),
            min(every),
            statistics.median(every),
            max(every),
            {offset: min(runs) for offset, runs in sorted(moved.items())},
            len(every),
        )
    return found


@dataclass(frozen=True)
class Comparison:
    """What is known of two cells a and b: the judge's word on a against b
    and its ratio, a's figure over b's (above 1: b is faster); wins how
    many placements (today's and the sweep's) each of a and b is the
    faster at by its clocks, of placements."""

    ratio: float
    word: str
    wins: tuple[int, int] = (0, 0)
    placements: int = 0

    @property
    def real(self) -> bool:
        return self.word in (verdicts.FASTER, verdicts.SLOWER)

    def text(self, a_name: str, b_name: str) -> str:
        if self.real:
            faster, slower, ratio = (
                (b_name, a_name, self.ratio) if self.ratio > 1 else (a_name, b_name, 1 / self.ratio)
            )
            return f"{faster} {ratio:.2f} times as fast as {slower}"
        if max(self.wins) == 0:
            return f"{a_name} and {b_name}: {NOISE}"
        faster, wins = (
            (a_name, self.wins[0]) if self.wins[0] >= self.wins[1] else (b_name, self.wins[1])
        )
        return f"{faster} faster at {wins} of {self.placements} placements: {self.word}"


def placement_minima(spread: Spread) -> dict[int | None, float]:
    """offset -> the minimum there, today's placement under TODAY."""
    minima: dict[int | None, float] = {verdicts.TODAY: spread.today}
    for offset, value in spread.by_offset.items():
        minima[offset] = value
    return minima


def placement_wins(a: Spread, b: Spread) -> tuple[tuple[int, int], int]:
    """At how many placements each of a and b is the faster, and of how
    many placements both have."""
    mine, theirs = placement_minima(a), placement_minima(b)
    shared = [offset for offset in mine if offset in theirs]
    wins = (
        sum(1 for o in shared if mine[o] < theirs[o]),
        sum(1 for o in shared if theirs[o] < mine[o]),
    )
    return wins, len(shared)


def comparison(a: Spread, b: Spread, verdict: verdicts.Verdict) -> Comparison:
    """The Comparison of a's Spread with b's by the judge's verdict on a
    against b, so that every part of the report says the same of them."""
    return Comparison(verdict.ratio, verdict.word, *placement_wins(a, b))


def off_today(spread: Spread, floor_percent: float = 0.0) -> float | None:
    """How far today's figure lies from the sweep's median, in percent,
    where that is more than the noise floor and OFF_TODAY_PERCENT; None
    otherwise."""
    if not spread.by_offset or spread.median <= 0:
        return None
    percent = (spread.today / spread.median - 1) * 100
    return percent if abs(percent) > max(floor_percent, OFF_TODAY_PERCENT) else None


class SweptRun(NamedTuple):
    offset: int
    outcome: parse.Outcome


def jobs(
    paths: dict[str, dict[int, str]],
    offered: list[int],
    toolchain: str,
    deliverables: list[str],
    count: int,
    runner: list[str],
) -> list[run.Job]:
    """The Job of each placement twin to run, which run.run_all runs;
    paths: each deliverable's placement twins by offset, as its build's
    table gives them ("" where it gives none)."""
    return [
        run.Job(
            toolchain,
            deliverable,
            paths.get(deliverable, {}).get(offset, ""),
            tuple(runner),
            offset,
        )
        for deliverable in deliverables
        for offset in offsets(offered, count)
    ]


def cell_text(spread: Spread, digits: int = 2) -> str:
    """The range of a cell: "min–max (median m)" over placements and runs."""
    return (
        f"{spread.minimum:.{digits}f}–{spread.maximum:.{digits}f}"
        f" (median {spread.median:.{digits}f})"
    )


def sweep_table(
    plans: parse.Plans,
    found: dict[parse.Cell, Spread],
    toolchain: str,
    deliverables: list[str],
    count: int,
    repeat: int,
    floor_percent: float = 0.0,
) -> str:
    """A markdown table per toolchain: for each measurement and deliverable
    the figure at today's placement and the range over the placements."""
    columns = [d for d in deliverables if any(k[:2] == (toolchain, d) for k in found)]
    if not columns:
        return ""
    header = ["measurement"] + columns
    rows = []
    for measurement in plans.every:
        row = [markdown.escape(parse.short_label(measurement.label))]
        for deliverable in columns:
            spread = found.get(parse.Cell(toolchain, deliverable, measurement.label))
            off = off_today(spread, floor_percent) if spread else None
            mark = f" ({off:+.0f}% against the median)" if off is not None else ""
            row.append(f"{spread.today:.2f}{mark} [{cell_text(spread)}]" if spread else "–")
        rows.append(row)
    return (
        f"### {toolchain}: today's placement [range over {count} placements × {repeat}"
        f" run{'s' if repeat > 1 else ''}]\n\n" + markdown.table(header, rows)
    )


@dataclass(frozen=True)
class Compared:
    """The Comparison of a's figure with b's in one measurement (label, or
    function) of where."""

    where: str
    label: str
    a: str
    b: str
    comparison: Comparison


def judged(
    found: dict[parse.Cell, Spread],
    judge: CellJudge,
    where: str,
    label: str,
    names: tuple[str, str],
    cells: tuple[parse.Cell, parse.Cell],
) -> list[Compared]:
    """The Compared of cells a and b (as named) by the judge's verdict on a
    against b; none where either has no Spread or no verdict."""
    mine, theirs = found.get(cells[0]), found.get(cells[1])
    verdict = judge(cells[1], cells[0]) if mine and theirs else None
    if not (mine and theirs and verdict):
        return []
    return [Compared(where, label, *names, comparison(mine, theirs, verdict))]


def toolchain_comparisons(
    plans: parse.Plans,
    found: dict[parse.Cell, Spread],
    deliverables: list[str],
    judge: CellJudge,
) -> list[Compared]:
    """For each deliverable and measurement that two toolchains have, the
    comparison of every pair of toolchains, where being the deliverable and
    a and b the toolchains."""
    toolchains = list(dict.fromkeys(key.toolchain for key in found))
    return [
        compared
        for deliverable in deliverables
        for measurement in plans.of[deliverable]
        for n, a in enumerate(toolchains)
        for b in toolchains[n + 1 :]
        for compared in judged(
            found,
            judge,
            deliverable,
            measurement.label,
            (a, b),
            (
                parse.Cell(a, deliverable, measurement.label),
                parse.Cell(b, deliverable, measurement.label),
            ),
        )
    ]


def target_comparisons(
    plans: parse.Plans, found: dict[parse.Cell, Spread], judge: CellJudge
) -> list[Compared]:
    """For each toolchain and measurement, each deliverable against the one
    it differs from in the target alone, where being the toolchain, a the
    deliverable and b its base."""
    return [
        compared
        for toolchain in dict.fromkeys(key.toolchain for key in found)
        for deliverable, base, _, target in PAIRS
        if target
        for measurement in plans.of[deliverable]
        for compared in judged(
            found,
            judge,
            toolchain,
            measurement.label,
            (deliverable, base),
            (
                parse.Cell(toolchain, deliverable, measurement.label),
                parse.Cell(toolchain, base, measurement.label),
            ),
        )
    ]


def group_comparisons(
    plans: parse.Plans, found: dict[parse.Cell, Spread], judge: CellJudge
) -> list[Compared]:
    """For each toolchain, extended deliverable and function, each directive
    group against the one before it (Unroll(0) against the default,
    novector against Unroll(0)), where being "toolchain deliverable", label
    the function, a the group and b the group before."""
    names = plans.group_names
    groups = list(names)
    compared = []
    for toolchain, deliverable in dict.fromkeys(key[:2] for key in found):
        plan = {(m.function, m.group): m.label for m in plans.of[deliverable]}
        for function in plans.functions:
            for before, group in zip(groups, groups[1:]):
                compared += judged(
                    found,
                    judge,
                    f"{toolchain} {deliverable}",
                    function,
                    (names[group], names[before]),
                    (
                        parse.Cell(toolchain, deliverable, plan.get((function, group), "")),
                        parse.Cell(toolchain, deliverable, plan.get((function, before), "")),
                    ),
                )
    return compared


def comparison_lines(title: str, what: str, compared: list[Compared]) -> list[str]:
    if not compared:
        return []
    real = [c for c in compared if c.comparison.real]
    lines = [
        f"### {title}",
        "",
        f"{len(real)} of {len(compared)} {what} are changes by that judge; the others are"
        f" {verdicts.SAME} or {verdicts.CANNOT_TELL}, those faster at most placements named below.",
        "",
    ]
    # Those that win at most placements but not all are named too.
    mostly = [
        c
        for c in compared
        if not c.comparison.real and max(c.comparison.wins) * 2 > c.comparison.placements
    ]
    lines += [
        f"- {c.where} {markdown.escape(parse.short_label(c.label))}: {c.comparison.text(c.a, c.b)}"
        for c in real + mostly
    ]
    return lines + [""]


def report_section(
    plans: parse.Plans,
    found: dict[parse.Cell, Spread],
    count: int,
    repeat: int,
    judge: CellJudge,
    floor_percent: float = 0.0,
) -> str:
    """The report's part on the sweep: a table per toolchain, then the
    differences between toolchains, targets and directive groups that the
    report's judge finds."""
    if not found:
        return ""
    toolchains = list(dict.fromkeys(key.toolchain for key in found))
    deliverables = [d for d in parse.deliverables() if any(key.deliverable == d for key in found)]
    moved = ", ".join(map(str, offsets(plans.offsets, count)))
    parts = [
        "## Placement sweep",
        "",
        f"Each deliverable ran again from placement twins, the same objects linked with the"
        f" measured code moved by {moved} bytes, {repeat}"
        f" run{'s' if repeat > 1 else ''} each. A cell gives the clocks per element at today's"
        " placement (the deliverable's own, or its twin's where the gate refuses), how far it lies"
        f" from the sweep's median where that is more than {OFF_TODAY_PERCENT:.0f}% and the noise"
        " floor, and in brackets the range over every placement and run. Two cells are judged as"
        " the summary judges its pairs: a change must hold at every placement of the sweep and"
        " exceed the noise floor; otherwise the verdict is"
        f" {verdicts.SAME} or {verdicts.CANNOT_TELL}, with the number of placements each is the"
        " faster at by its clocks.",
        "",
    ]
    parts += [
        sweep_table(plans, found, t, deliverables, count, repeat, floor_percent) for t in toolchains
    ]
    parts += comparison_lines(
        "Toolchains compared",
        "toolchain differences",
        toolchain_comparisons(plans, found, deliverables, judge),
    )
    parts += comparison_lines(
        "Targets compared",
        "differences made by the target",
        target_comparisons(plans, found, judge),
    )
    parts += comparison_lines(
        "Directive groups compared",
        "differences made by a directive",
        group_comparisons(plans, found, judge),
    )
    return "\n".join(parts) + "\n"

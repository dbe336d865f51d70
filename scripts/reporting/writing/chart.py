"""The chart, report.png and report.svg: a panel per toolchain, a slot per
measurement and deliverable. A cell whose calls were recorded shows them all,
each run's in call order, with each run's lower quartile and fastest call;
a cell without calls a bar of its minimum."""

import dataclasses
from types import ModuleType
from typing import Any

from ..judging import verdicts
from ..judging.aggregate import SPREAD_FLAG_PERCENT, Column, Figure, Results
from ..reading import parse
from ..runs import twins

FILES = ["report.png", "report.svg"]

# The SVG's element ids and header stay the same from one drawing to the next.
SVG_SETTINGS = {"svg.hashsalt": "tavik"}
LIMIT_COLOUR = "black"


def gid(what: str, toolchain: str, deliverable: str, index: int) -> str:
    """The id of a cell's mark in the SVG: what it is, the cell by its
    toolchain, deliverable and index in the plans' measurements."""
    return f"{what}-{toolchain}-{deliverable}-{index}"


def cell_calls(results: Results, ratio: float | None) -> dict[parse.Cell, list[list[float]]]:
    """Each cell's runs, each run's calls in call order: core cycles per
    element with a calibration, counter clocks per element without."""
    found: dict[parse.Cell, list[list[float]]] = {}
    for outcome in results.report.outcomes:
        if outcome.kind != parse.Kind.FIGURES:
            continue
        for result in outcome.results:
            if result.calls:
                calls = result.calls
                found.setdefault(result.cell, []).append(
                    calls.cycles() if ratio else [t / parse.ELEMENTS for t in calls.tsc]
                )
    return found


def draw(results: Results, png_path: str, svg_path: str) -> None:
    """The chart on a log scale (a change reads the same at any height), in
    core cycles per element (counter clocks without a calibration): a
    cell's calls as a strip of dots, a black dash at each run's lower
    quartile (the verdicts' figure), a black triangle at its fastest call;
    without calls a bar of the runs' minimum, a dot at their median,
    hatched where the runs spread; a dashed line each loop's limit, an error
    bar the range over the placement sweep, cross-hatching the twin's
    figures in the deliverable's place."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.lines as lines
    import matplotlib.patches as patches
    import matplotlib.pyplot as pyplot
    import matplotlib.ticker as ticker

    with matplotlib.rc_context(SVG_SETTINGS):
        drawn(results, png_path, svg_path, pyplot, patches, lines, ticker)


@dataclasses.dataclass(frozen=True)
class Drawing:
    """What every part of the chart is drawn from: the results, each
    deliverable's colour, each cell's calls, and the kinds of mark drawn so
    far, which the legend names."""

    results: Results
    colours: dict[str, Any]
    calls: dict[parse.Cell, list[list[float]]]
    seen: set[str]


@dataclasses.dataclass(frozen=True)
class Slot:
    """A cell's share of its measurement's place on the x axis, in its
    deliverable's colour; index is the measurement's in the plans."""

    cell: parse.Cell
    index: int
    left: float
    width: float
    colour: Any

    @property
    def centre(self) -> float:
        return self.left + self.width / 2

    def gid(self, what: str) -> str:
        return gid(what, self.cell.toolchain, self.cell.deliverable, self.index)


def unit_text(ratio: float | None) -> str:
    return "estimated core cycles per element" if ratio else "counter clocks per element"


def drawn(
    results: Results,
    png_path: str,
    svg_path: str,
    pyplot: ModuleType,
    patches: ModuleType,
    lines: ModuleType,
    ticker: ModuleType,
) -> None:
    """The chart's parts in the order they are drawn, which the SVG's
    element ids follow."""
    deliverables = parse.deliverables()
    colours = dict(zip(deliverables, pyplot.get_cmap("tab10").colors))
    toolchains = list(dict.fromkeys(c.toolchain for c in results.columns))
    figure_, axes = pyplot.subplots(
        len(toolchains), 1, figsize=(18, 4.2 * len(toolchains) + 1.6), squeeze=False, sharey=True
    )
    drawing = Drawing(
        results, colours, cell_calls(results, results.report.calibration.ratio), set()
    )
    for axis, toolchain in zip(axes[:, 0], toolchains):
        # Before the marks, whose dashes are sized by the slots' width.
        slots_axis(axis, results.report.plans)
        notes = panel_marks(axis, drawing, toolchain)
        panel_frame(axis, results, toolchain, notes, ticker)
    runs = max((f.runs for c in results.columns for f in c.clocks.values()), default=1)
    deliverables_legend(figure_, drawing, patches)
    keys = mark_keys(drawing.seen, runs, lines, patches)
    marks_legend(figure_, keys)
    chart_title(figure_, results.report.calibration.ratio, runs)
    saved(figure_, len(keys), png_path, svg_path)
    pyplot.close(figure_)


def slots_axis(axis: Any, plans: parse.Plans) -> None:
    """The x axis, a slot per measurement of the plans, and the log scale."""
    labels = [
        m.function + "\n" + parse.group_text(m).replace(" novector", "\nnovector")
        for m in plans.every
    ]
    axis.set_yscale("log")
    axis.set_xticks(range(len(labels)), labels, fontsize=8)
    axis.set_xlim(-0.5, max(len(labels), 1) - 0.5)


def panel_marks(axis: Any, drawing: Drawing, toolchain: str) -> list[str]:
    """The marks of the toolchain's deliverables that gave figures; a note
    of each that was refused or failed."""
    notes = []
    for deliverable in parse.deliverables():
        column = next(
            (
                c
                for c in drawing.results.columns
                if c.toolchain == toolchain and c.deliverable == deliverable
            ),
            None,
        )
        if column is None:
            continue
        if column.kind == parse.Kind.FIGURES:
            column_marks(axis, drawing, column)
        else:
            notes.append(
                f"{deliverable}: "
                f"{parse.REFUSED if column.kind == parse.Kind.REFUSED else 'failed'}"
            )
    return notes


def column_marks(axis: Any, drawing: Drawing, column: Column) -> None:
    """A deliverable's cells, each in its slot: a slot for each deliverable
    whose plan has the measurement."""
    plans = drawing.results.report.plans
    deliverables = parse.deliverables()
    shown = column.cycles if drawing.results.report.calibration.ratio else column.full
    for index, measurement in enumerate(plans.every):
        value = shown.get(measurement.label)
        if not value:
            continue
        sharing = [d for d in deliverables if measurement in plans.of[d]]
        width = 0.8 / len(sharing)
        slot = Slot(
            parse.Cell(column.toolchain, column.deliverable, measurement.label),
            index,
            index - 0.4 + width * sharing.index(column.deliverable),
            width,
            drawing.colours[column.deliverable],
        )
        cell_marks(axis, drawing, slot, column, value)


def cell_marks(axis: Any, drawing: Drawing, slot: Slot, column: Column, value: Figure) -> None:
    """A cell's marks, each kind recorded for the legend."""
    seen, report = drawing.seen, drawing.results.report
    if twins.marked(column):
        twin_hatching(axis, slot)
        seen.add("twin")
    runs = drawing.calls.get(slot.cell)
    if runs:
        draw_calls(axis, runs, slot)
        seen.add("calls")
    else:
        seen.update(minimum_bar(axis, slot, value))
    # The sweep's range is in counter clocks.
    spread = report.placements.get(slot.cell)
    if spread:
        scale = report.calibration.ratio or 1.0
        placement_range(axis, slot, value, spread.minimum * scale, spread.maximum * scale)
        seen.add("placements")
    limit = drawing.results.limits.get(slot.cell)
    if limit is not None:
        limit_line(axis, slot, limit)
        seen.add("limit")


def twin_hatching(axis: Any, slot: Slot) -> None:
    axis.axvspan(
        slot.left,
        slot.left + slot.width,
        fill=False,
        hatch="xx",
        edgecolor=slot.colour,
        alpha=0.25,
        linewidth=0,
    )


def minimum_bar(axis: Any, slot: Slot, value: Figure) -> set[str]:
    """A cell without calls: a bar of its runs' minimum, hatched where they
    spread, a dot at their median; the kinds of mark drawn."""
    drawn_kinds = {"bar"}
    bar = axis.bar(
        slot.centre, value.minimum, slot.width * 0.9, color=slot.colour, gid=slot.gid("bar")
    )[0]
    if value.flagged:
        bar.set_hatch("///")
        bar.set_edgecolor("black")
        drawn_kinds.add("spreading")
    if value.runs > 1:
        axis.plot(slot.centre, value.median, "k.", markersize=4)
        drawn_kinds.add("median")
    return drawn_kinds


def placement_range(axis: Any, slot: Slot, value: Figure, low: float, high: float) -> None:
    axis.errorbar(
        slot.centre,
        value.minimum,
        yerr=[[max(value.minimum - low, 0)], [max(high - value.minimum, 0)]],
        fmt="none",
        ecolor="black",
        elinewidth=0.8,
        capsize=1.5,
    )


def limit_line(axis: Any, slot: Slot, limit: float) -> None:
    axis.plot(
        [slot.left, slot.left + slot.width],
        [limit, limit],
        color=LIMIT_COLOUR,
        linewidth=1.0,
        linestyle="--",
        gid=slot.gid("limit"),
    )


def panel_frame(
    axis: Any, results: Results, toolchain: str, notes: list[str], ticker: ModuleType
) -> None:
    """The panel's title with its notes, the lines between the slots (bolder
    between directive groups) and the y axis."""
    axis.set_title(toolchain + ("  (" + "; ".join(notes) + ")" if notes else ""), loc="left")
    plan = results.report.plans.every
    for boundary in [n - 0.5 for n in range(1, len(plan)) if plan[n].group != plan[n - 1].group]:
        axis.axvline(boundary, color="grey", linewidth=0.8)
    for n in range(1, len(plan)):
        axis.axvline(n - 0.5, color="grey", linewidth=0.3, alpha=0.5)
    axis.yaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
    # Only 2 and 5 of each decade's minor ticks labelled, lest they overlap.
    axis.yaxis.set_minor_formatter(
        ticker.FuncFormatter(lambda v, _: f"{v:g}" if f"{v:.0e}"[0] in "25" else "")
    )
    axis.tick_params(axis="y", which="minor", labelsize=7)
    axis.set_ylabel(unit_text(results.report.calibration.ratio) + " (log)")
    axis.grid(axis="y", which="both", alpha=0.3)
    axis.set_axisbelow(True)


def deliverables_legend(figure_: Any, drawing: Drawing, patches: ModuleType) -> None:
    """Each deliverable's colour, of those that gave figures."""
    columns, deliverables = drawing.results.columns, parse.deliverables()
    named = [
        d
        for d in deliverables
        if any(c.deliverable == d and c.kind == parse.Kind.FIGURES for c in columns)
    ]
    figure_.legend(
        [patches.Patch(color=drawing.colours[d]) for d in named],
        named,
        ncol=len(deliverables),
        loc="upper center",
        bbox_to_anchor=(0.5, 1 - 0.55 / figure_.get_figheight()),
        fontsize=10,
        frameon=False,
    )


def marks_legend(figure_: Any, keys: list[tuple[Any, str]]) -> None:
    figure_.legend(
        [handle for handle, _ in keys],
        [text for _, text in keys],
        ncol=3,
        loc="upper center",
        bbox_to_anchor=(0.5, 1 - 0.85 / figure_.get_figheight()),
        fontsize=9,
        frameon=True,
    )


def chart_title(figure_: Any, ratio: float | None, runs: int) -> None:
    figure_.suptitle(
        f"tavik: {unit_text(ratio)}, {runs} run{'s' if runs > 1 else ''} of each measurement"
        + (f"; counter clocks × {ratio:.4f}" if ratio else ""),
        y=1 - 0.1 / figure_.get_figheight(),
    )


def saved(figure_: Any, keys: int, png_path: str, svg_path: str) -> None:
    """Laid out below the title and the legends, whose keys take three to a
    row, and written as PNG and SVG."""
    legend_rows = (keys + 2) // 3
    figure_.tight_layout(rect=(0, 0, 1, 1 - (0.9 + 0.18 * legend_rows) / figure_.get_figheight()))
    figure_.savefig(png_path, dpi=100)
    figure_.savefig(svg_path, metadata={"Date": None})


def draw_calls(axis: Any, runs: list[list[float]], slot: Slot) -> None:
    """A cell's calls: each run a share of the slot, its calls across it in
    call order, so that a drift in time, two levels or one fast call shows."""
    share = slot.width / len(runs)
    xs, ys, centres, quartiles, minima = [], [], [], [], []
    for number, calls in enumerate(runs):
        start = slot.left + share * number
        xs += [start + share * (i + 0.5) / len(calls) for i in range(len(calls))]
        ys += calls
        centres.append(start + share / 2)
        quartiles.append(verdicts.lower_quartile(calls))
        minima.append(min(calls))
    axis.plot(
        xs,
        ys,
        linestyle="none",
        marker="o",
        markersize=2.2,
        markeredgewidth=0,
        color=slot.colour,
        alpha=0.5,
        gid=slot.gid("calls"),
    )
    # A dash as wide as the run's share, in points.
    points = axis.get_window_extent().width * 72 / axis.figure.dpi
    dash = max(share * points / (axis.get_xlim()[1] - axis.get_xlim()[0]) * 0.9, 2.0)
    axis.plot(
        centres,
        quartiles,
        linestyle="none",
        marker="_",
        markersize=dash,
        markeredgewidth=1.4,
        color="black",
        gid=slot.gid("quartile"),
    )
    axis.plot(
        centres,
        minima,
        linestyle="none",
        marker="^",
        markersize=3,
        markeredgewidth=0,
        color="black",
        gid=slot.gid("minimum"),
    )


def mark_keys(
    seen: set[str], runs: int, lines: ModuleType, patches: ModuleType
) -> list[tuple[Any, str]]:
    """The legend's entry of each kind of mark the chart holds."""

    def marker(**style: object) -> object:
        return lines.Line2D([], [], linestyle="none", **style)

    keys = [
        (
            "calls",
            marker(marker="o", markersize=4, color="grey", alpha=0.6),
            "a call: each run's calls in call order, run by run across the slot",
        ),
        (
            "calls",
            marker(marker="_", markersize=10, markeredgewidth=1.4, color="black"),
            "a run's lower quartile of its calls (the verdicts' figure)",
        ),
        ("calls", marker(marker="^", markersize=5, color="black"), "a run's fastest call"),
        (
            "limit",
            lines.Line2D([], [], color=LIMIT_COLOUR, linewidth=1.0, linestyle="--"),
            "the loop's limit on this core (none where unknown: ? in report.md)",
        ),
        ("bar", patches.Patch(color="grey"), "bar: the runs' minimum (no calls recorded)"),
        ("median", marker(marker=".", markersize=6, color="black"), "the runs' median"),
        (
            "spreading",
            patches.Patch(facecolor="grey", edgecolor="black", hatch="///"),
            f"hatched bar: runs spread by more than {SPREAD_FLAG_PERCENT:.0f}%",
        ),
        (
            "placements",
            lines.Line2D([], [], color="black", linewidth=0.8, marker="_"),
            "error bar: range over placements and runs",
        ),
        (
            "twin",
            patches.Patch(fill=False, hatch="xx", edgecolor="grey"),
            f"cross-hatched: measured by the twin in the deliverable's place ({twins.MARK})",
        ),
    ]
    return [
        (handle, text)
        for kind, handle, text in keys
        if kind in seen and (kind != "median" or runs > 1)
    ]

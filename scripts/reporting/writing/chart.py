"""The chart, report.png and report.svg: a panel per toolchain, a slot per
measurement and deliverable. A cell whose calls were recorded shows them all,
each run's in call order, with each run's lower quartile and fastest call;
a cell without calls a bar of its minimum."""

from types import ModuleType
from typing import Any

from ..judging import verdicts
from ..judging.aggregate import SPREAD_FLAG_PERCENT, Results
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


def drawn(
    results: Results,
    png_path: str,
    svg_path: str,
    pyplot: ModuleType,
    patches: ModuleType,
    lines: ModuleType,
    ticker: ModuleType,
) -> None:
    all_columns, report = results.columns, results.report
    ratio, spreads, limits_by = report.calibration.ratio, report.placements, results.limits
    plans, deliverables = report.plans, parse.deliverables()
    calls_by = cell_calls(results, ratio)
    toolchains = list(dict.fromkeys(c.toolchain for c in all_columns))
    scale = ratio or 1.0
    unit = "estimated core cycles per element" if ratio else "counter clocks per element"
    colours = dict(zip(deliverables, pyplot.get_cmap("tab10").colors))
    figure_, axes = pyplot.subplots(
        len(toolchains), 1, figsize=(18, 4.2 * len(toolchains) + 1.6), squeeze=False, sharey=True
    )
    labels = [
        m.function + "\n" + parse.group_text(m).replace(" novector", "\nnovector")
        for m in plans.every
    ]
    seen: set[str] = set()
    for axis, toolchain in zip(axes[:, 0], toolchains):
        axis.set_yscale("log")
        # Before the marks, whose dashes are sized by the slots' width.
        axis.set_xticks(range(len(labels)), labels, fontsize=8)
        axis.set_xlim(-0.5, max(len(labels), 1) - 0.5)
        notes = []
        for deliverable in deliverables:
            column = next(
                (
                    c
                    for c in all_columns
                    if c.toolchain == toolchain and c.deliverable == deliverable
                ),
                None,
            )
            if column is None:
                continue
            if column.kind != parse.Kind.FIGURES:
                notes.append(
                    f"{deliverable}: "
                    f"{parse.REFUSED if column.kind == parse.Kind.REFUSED else 'failed'}"
                )
                continue
            colour = colours[deliverable]
            shown = column.cycles if ratio else column.full
            for index, measurement in enumerate(plans.every):
                value = shown.get(measurement.label)
                if not value:
                    continue
                # A slot for each deliverable whose plan has the measurement.
                sharing = [d for d in deliverables if measurement in plans.of[d]]
                width = 0.8 / len(sharing)
                left = index - 0.4 + width * sharing.index(deliverable)
                centre = left + width / 2
                cell = parse.Cell(toolchain, deliverable, measurement.label)
                cell_runs = calls_by.get(cell)
                if twins.marked(column):
                    axis.axvspan(
                        left,
                        left + width,
                        fill=False,
                        hatch="xx",
                        edgecolor=colour,
                        alpha=0.25,
                        linewidth=0,
                    )
                    seen.add("twin")
                if cell_runs:
                    draw_calls(
                        axis, lines, cell_runs, left, width, colour, toolchain, deliverable, index
                    )
                    seen.add("calls")
                else:
                    spreading = value.flagged
                    bar = axis.bar(
                        centre,
                        value.minimum,
                        width * 0.9,
                        color=colour,
                        gid=gid("bar", toolchain, deliverable, index),
                    )[0]
                    if spreading:
                        bar.set_hatch("///")
                        bar.set_edgecolor("black")
                        seen.add("spreading")
                    seen.add("bar")
                    if value.runs > 1:
                        axis.plot(centre, value.median, "k.", markersize=4)
                        seen.add("median")
                # The sweep's range is in counter clocks.
                spread = spreads.get(cell)
                if spread:
                    low, high = spread.minimum * scale, spread.maximum * scale
                    axis.errorbar(
                        centre,
                        value.minimum,
                        yerr=[[max(value.minimum - low, 0)], [max(high - value.minimum, 0)]],
                        fmt="none",
                        ecolor="black",
                        elinewidth=0.8,
                        capsize=1.5,
                    )
                    seen.add("placements")
                limit = limits_by.get(cell)
                if limit is not None:
                    axis.plot(
                        [left, left + width],
                        [limit, limit],
                        color=LIMIT_COLOUR,
                        linewidth=1.0,
                        linestyle="--",
                        gid=gid("limit", toolchain, deliverable, index),
                    )
                    seen.add("limit")
        axis.set_title(toolchain + ("  (" + "; ".join(notes) + ")" if notes else ""), loc="left")
        plan = plans.every
        for boundary in [
            n - 0.5 for n in range(1, len(plan)) if plan[n].group != plan[n - 1].group
        ]:
            axis.axvline(boundary, color="grey", linewidth=0.8)
        for n in range(1, len(plan)):
            axis.axvline(n - 0.5, color="grey", linewidth=0.3, alpha=0.5)
        axis.yaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
        # Only 2 and 5 of each decade's minor ticks labelled, lest they overlap.
        axis.yaxis.set_minor_formatter(
            ticker.FuncFormatter(lambda v, _: f"{v:g}" if f"{v:.0e}"[0] in "25" else "")
        )
        axis.tick_params(axis="y", which="minor", labelsize=7)
        axis.set_ylabel(unit + " (log)")
        axis.grid(axis="y", which="both", alpha=0.3)
        axis.set_axisbelow(True)
    named = [
        d
        for d in deliverables
        if any(c.deliverable == d and c.kind == parse.Kind.FIGURES for c in all_columns)
    ]
    figure_.legend(
        [patches.Patch(color=colours[d]) for d in named],
        named,
        ncol=len(deliverables),
        loc="upper center",
        bbox_to_anchor=(0.5, 1 - 0.55 / figure_.get_figheight()),
        fontsize=10,
        frameon=False,
    )
    runs = max((f.runs for c in all_columns for f in c.clocks.values()), default=1)
    keys = mark_keys(seen, runs, lines, patches)
    figure_.legend(
        [handle for handle, _ in keys],
        [text for _, text in keys],
        ncol=3,
        loc="upper center",
        bbox_to_anchor=(0.5, 1 - 0.85 / figure_.get_figheight()),
        fontsize=9,
        frameon=True,
    )
    figure_.suptitle(
        f"tavik: {unit}, {runs} run{'s' if runs > 1 else ''} of each measurement"
        + (f"; counter clocks × {ratio:.4f}" if ratio else ""),
        y=1 - 0.1 / figure_.get_figheight(),
    )
    legend_rows = (len(keys) + 2) // 3
    figure_.tight_layout(rect=(0, 0, 1, 1 - (0.9 + 0.18 * legend_rows) / figure_.get_figheight()))
    figure_.savefig(png_path, dpi=100)
    figure_.savefig(svg_path, metadata={"Date": None})
    pyplot.close(figure_)


def draw_calls(
    axis: Any,
    lines: ModuleType,
    runs: list[list[float]],
    left: float,
    width: float,
    colour: Any,
    toolchain: str,
    deliverable: str,
    index: int,
) -> None:
    """A cell's calls: each run a share of the slot, its calls across it in
    call order, so that a drift in time, two levels or one fast call shows."""
    share = width / len(runs)
    xs, ys, centres, quartiles, minima = [], [], [], [], []
    for number, calls in enumerate(runs):
        start = left + share * number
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
        color=colour,
        alpha=0.5,
        gid=gid("calls", toolchain, deliverable, index),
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
        gid=gid("quartile", toolchain, deliverable, index),
    )
    axis.plot(
        centres,
        minima,
        linestyle="none",
        marker="^",
        markersize=3,
        markeredgewidth=0,
        color="black",
        gid=gid("minimum", toolchain, deliverable, index),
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

"""The chart, report.png and report.svg: a panel per toolchain of grouped
bars, a bar per measurement and deliverable."""

from ..reading import parse
from ..runs import twins
from ..judging.aggregate import SPREAD_FLAG_PERCENT, Results

FILES = ["report.png", "report.svg"]


def draw(results: Results, png_path: str, svg_path: str) -> None:
    """Grouped bars, a panel per toolchain: for each measurement a bar per
    deliverable, its minimum in core cycles per element (counter clocks
    without a calibration); a dot marks the median of repeated runs, an
    error bar the range over the placement sweep's placements and runs,
    hatching the figures of a measurement twin, a black line across the bar
    its loop's limit (in core cycles per element)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.patches as patches
    import matplotlib.pyplot as pyplot

    all_columns, report = results.columns, results.report
    ratio, spreads, limits_by = report.calibration.ratio, report.placements, results.limits
    plans, deliverables = report.plans, parse.deliverables()
    toolchains = list(dict.fromkeys(c.toolchain for c in all_columns))
    scale = ratio or 1.0
    unit = "estimated core cycles per element" if ratio else "counter clocks per element"
    colours = dict(zip(deliverables, pyplot.get_cmap("tab10").colors))
    figure_, axes = pyplot.subplots(
        len(toolchains), 1, figsize=(14, 3.6 * len(toolchains) + 0.8), squeeze=False, sharey=True
    )
    labels = [
        m.function + "\n" + parse.group_text(m).replace(" novector", "\nnovector")
        for m in plans.every
    ]
    for axis, toolchain in zip(axes[:, 0], toolchains):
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
            positions, widths, heights, medians, flagged, marks = [], [], [], [], [], []
            ranges: list[list[float]] = [[], []]
            shown = column.cycles if ratio else column.full
            for index, measurement in enumerate(plans.every):
                value = shown.get(measurement.label)
                if value:
                    # A slot for each deliverable whose plan has the measurement.
                    sharing = [d for d in deliverables if measurement in plans.of[d]]
                    widths.append(0.8 / len(sharing))
                    positions.append(index - 0.4 + widths[-1] * (sharing.index(deliverable) + 0.5))
                    heights.append(value.minimum)
                    medians.append(value.median)
                    flagged.append(value.flagged)
                    # The sweep's range is in counter clocks.
                    cell = parse.Cell(toolchain, deliverable, measurement.label)
                    spread = spreads.get(cell)
                    ranges[0].append(
                        max(value.minimum - spread.minimum * scale, 0) if spread else 0
                    )
                    ranges[1].append(
                        max(spread.maximum * scale - value.minimum, 0) if spread else 0
                    )
                    limit = limits_by.get(cell)
                    if limit is not None:
                        marks.append(
                            (limit, positions[-1] - widths[-1] / 2, positions[-1] + widths[-1] / 2)
                        )
            bars = axis.bar(positions, heights, widths, color=colours[deliverable])
            if marks:
                axis.hlines(*zip(*marks), colors="black", linewidth=1.5)
            for bar, spreading in zip(bars, flagged):
                hatch = ("xx" if twins.marked(column) else "") + ("///" if spreading else "")
                if hatch:
                    bar.set_hatch(hatch)
                    bar.set_edgecolor("black" if spreading else "white")
            if any(ranges[0] + ranges[1]):
                axis.errorbar(
                    positions,
                    heights,
                    yerr=ranges,
                    fmt="none",
                    ecolor="black",
                    elinewidth=0.8,
                    capsize=1.5,
                )
            if any(c.runs > 1 for c in column.clocks.values()):
                axis.plot(positions, medians, "k.", markersize=4)
        axis.set_title(toolchain + ("  (" + "; ".join(notes) + ")" if notes else ""), loc="left")
        axis.set_xticks(range(len(labels)), labels, fontsize=8)
        axis.set_xlim(-0.5, max(len(labels), 1) - 0.5)
        plan = plans.every
        for boundary in [
            n - 0.5 for n in range(1, len(plan)) if plan[n].group != plan[n - 1].group
        ]:
            axis.axvline(boundary, color="grey", linewidth=0.8)
        axis.set_ylabel(unit)
        axis.grid(axis="y", alpha=0.3)
        axis.set_axisbelow(True)
    named = [
        d
        for d in deliverables
        if any(c.deliverable == d and c.kind == parse.Kind.FIGURES for c in all_columns)
    ]
    # The sweep's and the twins' keys take a second line of the title.
    keys = ["bars: range over placements and runs"] if spreads else []
    keys += ["black lines: each loop's limit on this core"] if limits_by else []
    keys += ["cross-hatched: measured by the twin"] if any(map(twins.marked, all_columns)) else []
    line = 0.22 / figure_.get_figheight() if keys else 0.0
    figure_.legend(
        [patches.Patch(color=colours[d]) for d in named],
        named,
        ncol=len(deliverables),
        loc="upper center",
        bbox_to_anchor=(0.5, 0.97 - line),
        fontsize=9,
        frameon=False,
    )
    runs = max((f.runs for c in all_columns for f in c.clocks.values()), default=1)
    figure_.suptitle(
        f"tavik: {unit}, minimum of {runs} run{'s' if runs > 1 else ''}"
        + (
            f" (dots: median; hatched: runs spread by more than {SPREAD_FLAG_PERCENT:.0f}%)"
            if runs > 1
            else ""
        )
        + (f"; counter clocks × {ratio:.4f}" if ratio else "")
        + ("\n" + "; ".join(keys) if keys else ""),
        y=0.995,
    )
    figure_.tight_layout(rect=(0, 0, 1, 0.945 - line))
    figure_.savefig(png_path, dpi=100)
    figure_.savefig(svg_path)
    pyplot.close(figure_)

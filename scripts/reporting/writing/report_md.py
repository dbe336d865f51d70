"""report.md: the context and the summary, the machine and the warnings, a
table per toolchain of the figures, the code generators compared, the loops'
limits, predictions and measurements, and the placement sweep; and the
summary as the console shows it."""

from typing import Callable

from ..machine import binding, check
from ..judging import generators, limits
from ..reading import loops, parse
from . import markdown
from ..runs import placement, run
from ..judging import explain
from ..runs import twins
from ..judging.aggregate import (
    SPREAD_FLAG_PERCENT,
    Column,
    Figure,
    Report,
    Results,
    SummaryRow,
    cell_judge,
    judge_cells,
    kernel_loop,
    wide_cells,
)
from ..machine.calibrate import Calibration, Machine
from ..judging.verdicts import SAME_MARGIN_PERCENT, WIDE_SPREAD_PERCENT, geometric_mean, states

FILE = "report.md"
SPREAD_MARK = "*"
NOT_IN_PLAN = "–"
FiguresOf = Callable[[Column], dict[str, Figure]]


def cell(column: Column, label: str, pick: FiguresOf, digits: int, scale: float = 1.0) -> str:
    figures = pick(column)
    if label not in figures:
        return NOT_IN_PLAN
    value = figures[label]
    if value.runs == 1:
        return binding.mark(twins.mark(f"{value.minimum * scale:.{digits}f}", column), column)
    text = f"{value.minimum * scale:.{digits}f} / {value.median * scale:.{digits}f}"
    return binding.mark(
        twins.mark(text + (f" {SPREAD_MARK}" if value.flagged else ""), column), column
    )


def footnotes(all_columns: list[Column]) -> list[str]:
    """The refused and failed columns: a line each, in place of cells."""
    return [
        f"- {c.deliverable}: {markdown.escape('; '.join(c.messages) or c.kind.value)}"
        for c in all_columns
        if c.kind != parse.Kind.FIGURES
    ]


def toolchain_table(
    plans: parse.Plans,
    all_columns: list[Column],
    toolchain: str,
    pick: FiguresOf,
    digits: int,
    scale: float = 1.0,
) -> str:
    """A row per measurement (the extended plan's), a column per deliverable
    of the toolchain that gave figures."""
    shown = [c for c in all_columns if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES]
    if not shown:
        return ""
    header = ["measurement"] + [c.deliverable for c in shown]
    rows = [
        [markdown.escape(parse.short_label(m.label))]
        + [cell(c, m.label, pick, digits, scale) for c in shown]
        for m in plans.every
    ]
    return markdown.table(header, rows, right=range(1, len(header)))


SUMMARY_HEADER = [
    "toolchain",
    "directive group",
    "deliverable",
    "against",
    "core cycles",
    "clocks",
    "ratio (range)",
    "faster in",
    "change",
]


def summary_cells(row: SummaryRow) -> list[str]:
    """A SummaryRow's cells under SUMMARY_HEADER."""
    cycles, clocks, ratios = row.cycles, row.clocks, row.ratios
    return [
        row.toolchain,
        markdown.escape(row.group),
        row.deliverable,
        f"{row.base} ({row.setting})",
        f"{cycles[0]:.2f} / {cycles[1]:.2f}" if cycles else "?",
        f"{clocks[0]:.2f} / {clocks[1]:.2f}",
        f"{geometric_mean(ratios):.3f} ({min(ratios):.2f}–{max(ratios):.2f})",
        f"{row.faster} of {len(ratios)}",
        row.change,
    ]


def summary_table(summary: list[SummaryRow], all_columns: list[Column]) -> str:
    rows = [summary_cells(row) for row in summary]
    if not rows:
        shown = [c for c in all_columns if c.kind == parse.Kind.FIGURES]
        return (
            "No deliverable gave figures.\n"
            if not shown
            else "No two deliverables of one toolchain that differ in one setting gave figures:"
            " nothing to compare.\n"
        )
    return markdown.table(SUMMARY_HEADER, rows, right=(4, 5, 6, 7))


CONSOLE_COLUMNS = [1, 2, 3, 6, 7, 8]


def console_summary(results: Results) -> str:
    """The summary for the console, narrow enough for 100 columns: a table
    per toolchain, without the geometric means of the figures."""
    rows = [summary_cells(row) for row in results.summary]
    if not rows:
        return summary_table(results.summary, results.columns)
    parts = []
    for toolchain in dict.fromkeys(row[0] for row in rows):
        mine = [
            [row[i].split(" (")[0] if i == 3 else row[i] for i in CONSOLE_COLUMNS]
            for row in rows
            if row[0] == toolchain
        ]
        parts += [
            f"{toolchain}:",
            markdown.table([SUMMARY_HEADER[i] for i in CONSOLE_COLUMNS], mine, right=(3, 4)),
        ]
    return "\n".join(parts)


def context_lines(context: dict, machine_check: check.MachineCheck | None) -> list[str]:
    lines = []
    if context.get("date"):
        lines.append(f"- date: {context['date']}, host {context.get('host', '?')}")
    if context.get("commit"):
        lines.append(
            f"- commit: {context['commit']}"
            + (" (the tree has changes)" if context.get("modified") else "")
        )
    for toolchain, versions in context.get("toolchains", {}).items():
        lines.append(f"- {toolchain}: " + "; ".join(v for v in versions.values() if v))
    if context.get("wine"):
        lines.append(f"- Wine: {context['wine']}")
    if context.get("kernel"):
        lines.append(f"- kernel: {context['kernel']}")
    lines += check.context_lines(machine_check)
    return lines


def conditions_line(outcomes: list[parse.Outcome]) -> str | None:
    """How many runs held the binding to CPU 0 and the raised priority while
    they measured, as read from /proc; None where none was read."""
    seen = [(o.toolchain, found) for o in outcomes if (found := o.conditions)]
    if not seen:
        return None
    bound = sum(1 for _, found in seen if found.bound)
    asked = seen[0][1].asked
    text = (
        f"- while measuring (read from /proc): {bound} of {len(seen)} runs bound to CPU {asked}"
        " alone"
    )
    ran_on = sorted({found.ran_on for _, found in seen if found.ran_on is not None})
    if ran_on:
        text += ", running on CPU " + run.cpu_list(ran_on)
    native = [found for toolchain, found in seen if not run.runner(toolchain)]
    if native:
        raised = sum(1 for found in native if (found.nice or 0) <= run.TRIAL_NICE)
        text += f"; {raised} of {len(native)} at nice {run.TRIAL_NICE}"
    if len(native) < len(seen):
        text += "; under Wine the Windows priorities do not show as nice values"
    return text


def machine_section(
    machine: Machine,
    calibration: Calibration,
    mcpu: str | None,
    found_warnings: list[str],
    conditions: str | None = None,
) -> str:
    lines = [
        "## Machine",
        "",
        f"- processor: {machine.model} (vendor {machine.vendor}, family {machine.family},"
        f" model {machine.model_number}, stepping {machine.stepping})",
        "- flags that matter: "
        + " ".join(machine.flags_present)
        + ("; missing: " + " ".join(machine.flags_missing) if machine.flags_missing else ""),
        "- hypervisor: "
        + (
            (calibration.hypervisor or "present")
            if "hypervisor" in machine.flags_present
            else "none"
        ),
        f"- frequency governor of CPU 0: {machine.governor or 'none (no cpufreq interface)'}",
    ]
    if machine.busy_percent is not None:
        lines.append(
            f"- CPU {machine.cpu} busy in the second before the runs: {machine.busy_percent:.1f}%"
        )
    if calibration.problem:
        lines.append(f"- calibration: none ({calibration.problem})")
    else:
        lines += [
            f"- time-stamp counter: {calibration.tsc_mhz:.2f} MHz, against the monotonic clock",
            f"- core cycles per counter tick on CPU {calibration.cpu or 0}:"
            f" {calibration.ratio:.4f} (median of"
            f" {len(calibration.rounds)} rounds of dependent additions,"
            f" min {calibration.minimum:.4f},"
            f" max {calibration.maximum:.4f}, spread {calibration.spread_percent:.2f}%)",
        ]
    lines += [conditions] if conditions else []
    lines.append(
        f"- llvm-mca's processor model: -mcpu={mcpu} (LLVM's own host detection, as"
        " `llvm-mca-19 --version` names it)"
        if mcpu
        else "- llvm-mca: not installed, no predictions"
    )
    lines += ["", "## Warnings", ""]
    lines += [f"- {warning}" for warning in found_warnings] or ["- none"]
    return "\n".join(lines) + "\n"


def loops_table(
    plans: parse.Plans,
    all_columns: list[Column],
    toolchain: str,
    analysed: dict[tuple[str, str], list[loops.KernelLoop]],
    calibration: Calibration,
) -> str:
    """Limit / predicted / measured core cycles per element of one toolchain."""
    shown = [c for c in all_columns if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES]
    if not shown:
        return ""
    rows = []
    for measurement in plans.every:
        row = [markdown.escape(parse.short_label(measurement.label))]
        for column in shown:
            if measurement not in column.plan:
                row.append(NOT_IN_PLAN)
                continue
            kernel = kernel_loop(analysed, column, measurement)
            measured = limits.measured_cycles(column, measurement)
            row.append(limits.cell(kernel, measured, calibration))
        rows.append(row)
    return markdown.table(
        ["measurement"] + [c.deliverable for c in shown], rows, right=range(1, len(shown) + 1)
    )


def verdict_lines(results: Results) -> list[str]:
    """The header's lines on what the figures can tell: the noise floor,
    one run only, the runs whose clock moved, the cells with two states."""
    report, all_columns = results.report, results.columns
    in_cycles = any(c.cycles for c in all_columns)
    lines = [results.floor.text("estimated core cycles" if in_cycles else "counter clocks")]
    if report.repeat == 1:
        lines.append(
            "one run of each deliverable: a difference between two cells cannot be told apart from"
            " the run's noise (every verdict is can't tell or same); run again without --repeat 1"
        )
    moved = results.moved
    if moved:
        lines.append(
            f"{len(moved)} run{'s' if len(moved) > 1 else ''} whose clock moved, between the clocks"
            " timed just before and just after one measurement's calls (without them, the"
            " calibrations around the run), more than its cells spread over the runs: "
            + ", ".join(f"{o.toolchain} {o.deliverable} run {o.run} ({m:.1f}%)" for o, m in moved)
        )
    wide = wide_cells(all_columns)
    if wide:
        lines.append(
            f"{len(wide)} cell{'s' if len(wide) > 1 else ''} whose calls spread by more than"
            f" {WIDE_SPREAD_PERCENT:.0f}% (p75 over p5, the median over the runs), so that no"
            " verdict calls a smaller change of them: "
            + ", ".join(
                f"{c.title} {markdown.escape(parse.short_label(label))} ({spread:.0f}%)"
                for c, label, spread in wide
            )
        )
    for column in all_columns:
        for label, values in column.full_runs.items():
            found = states(values)
            if found:
                lines.append(
                    f"{column.title} {markdown.escape(parse.short_label(label))}: {found.text()}"
                    " (counter clocks);"
                    " compared state by state"
                )
    return lines


def marks_text(twin: bool, stray: bool) -> str:
    """The sentence that explains a table's marks, for the paragraph above
    it: twin, whether a cell holds a twin's figures; stray, whether one ran
    elsewhere than asked. "" where there are none."""
    found = []
    if twin:
        found.append(
            f"{twins.MARK}: the deliverable's measurement twin measured it, as the processor gate"
            " refuses this processor (see the notes at the top)"
        )
    if stray:
        found.append(
            f"{binding.MARK}: it ran elsewhere than asked (the notes at the top say where)"
        )
    return " " + "; ".join(found) + "." if found else ""


def text(results: Results, chart: bool = True) -> str:
    """report.md, section by section; chart: whether the chart was drawn, to
    link it."""
    report = results.report
    parts = header_lines(results)
    parts += summary_section(results)
    parts.append(
        machine_section(
            report.machine,
            report.calibration,
            report.mcpu,
            results.warnings,
            conditions_line(report.outcomes),
        )
    )
    parts += figures_section(results)
    parts += generators_section(results)
    parts += loops_section(results, chart)
    parts.append(placement_section(results))
    parts += failures_section(results.columns)
    return "\n".join(parts)


def estimates_cycles(report: Report) -> bool:
    """Whether the figures have an estimate in core cycles: by the run's
    calibration or by those around each run."""
    return bool(report.calibration.ratio or report.run_calibrations)


def unit_text(report: Report) -> str:
    return "estimated core cycles" if estimates_cycles(report) else "counter clocks"


def header_lines(results: Results) -> list[str]:
    """The title, the run's context and the notes on what its figures can
    tell."""
    report, all_columns = results.report, results.columns
    parts = ["# tavik: the deliverables compared", ""]
    parts += context_lines(report.context, report.machine_check)
    parts += [f"- {note}" for note in twins.header_lines(all_columns) + results.notes]
    parts += [f"- {line}" for line in binding.header_lines(all_columns, report.context.get("cpu"))]
    parts += [f"- {line}" for line in verdict_lines(results)]
    return parts


def summary_section(results: Results) -> list[str]:
    parts = [
        "",
        "## Summary",
        "",
        "Per toolchain, each deliverable against the one it differs from in one setting, per"
        " directive group: the geometric means of both over the group's measurements in estimated"
        " core cycles and in counter clocks, the geometric mean of the per-measurement ratios"
        " (below 1: faster) with their range, in how many measurements the verdict is faster, and"
        " the change where every measurement's verdict agrees. A verdict of faster or slower"
        " needs the runs apart, the difference beyond the noise floor either way (on the log of"
        " the ratio, so that a speed-up is judged as the slow-down it mirrors) and, with a sweep,"
        " every placement; same needs every run of one within"
        f" {SAME_MARGIN_PERCENT:.0f}% of every run of the other."
        + marks_text(any(twins.MARK in row.deliverable for row in results.summary), False),
        "",
        summary_table(results.summary, results.columns),
    ]
    parts += explain.summary_lines(results.summary, results.report.loops, unit_text(results.report))
    return parts


def figures_section(results: Results) -> list[str]:
    """The figures' tables, a subsection per toolchain."""
    report, all_columns = results.report, results.columns
    how = (
        "each cell is the figure of the one run"
        if report.repeat == 1
        else f"each cell is minimum / median of {report.repeat} runs; {SPREAD_MARK}: the runs"
        " spread by more"
        f" than {SPREAD_FLAG_PERCENT:.0f}%"
    )
    parts = [
        "## Figures per toolchain",
        "",
        f"A row per measurement, in the order of the extended plan; a column per deliverable;"
        f" {how}. {NOT_IN_PLAN}: not in that deliverable's plan. Refused and failed deliverables"
        " are named below their toolchain's table."
        + marks_text(any(map(twins.marked, all_columns)), any(c.stray for c in all_columns)),
        "",
    ]
    for toolchain in report.toolchains:
        parts += toolchain_figures(results, toolchain)
    return parts


def figure_tables(report: Report) -> list[tuple[str, FiguresOf, int, float]]:
    """Each table of a toolchain's figures: its title, its figures, their
    decimals and scale."""
    tables: list[tuple[str, FiguresOf, int, float]] = [
        ("Time-stamp-counter clocks per element", lambda c: c.shown_clocks, 2, 1.0)
    ]
    if estimates_cycles(report):
        tables.append(
            (
                "Estimated core cycles per element, minimum: each run's fastest call ("
                + (
                    "its clocks × the clock timed around the calls, or the calibrations"
                    " just before and after the run"
                    if report.run_calibrations
                    else f"clocks × {report.calibration.ratio:.4f}"
                )
                + ")",
                lambda c: c.cycles,
                2,
                1.0,
            )
        )
        tables.append(
            (
                "Estimated core cycles per element, lower quartile: each run's calls' lower"
                " quartile, the figure every verdict and aggregate rests on",
                lambda c: c.quartiles,
                2,
                1.0,
            )
        )
    tables.append(("Nanoseconds per element", lambda c: c.ns, 3, 1.0))
    return tables


def toolchain_figures(results: Results, toolchain: str) -> list[str]:
    """A toolchain's tables, its refused and failed deliverables below them."""
    report, all_columns = results.report, results.columns
    parts = [f"### {toolchain}", ""]
    mine = [c for c in all_columns if c.toolchain == toolchain]
    for title, pick, digits, scale in figure_tables(report):
        table = toolchain_table(report.plans, all_columns, toolchain, pick, digits, scale)
        if table:
            parts += [f"{title}:", "", table]
    parts += footnotes(mine) + ([""] if footnotes(mine) else [])
    if not any(c.kind == parse.Kind.FIGURES for c in mine):
        parts += ["No figures.", ""]
    return parts


def generators_section(results: Results) -> list[str]:
    report, floor, swept = results.report, results.floor, results.swept
    return generators.section(
        results.columns,
        report.toolchains,
        floor.percent,
        lambda theirs, mine, label: judge_cells(theirs, label, mine, label, floor, swept),
        report.loops,
        unit_text(report),
    )


def loops_section(results: Results, chart: bool) -> list[str]:
    """The loops' limits, predictions and measurements, a table per
    toolchain; chart: whether to link the chart."""
    report = results.report
    parts = [
        "## The loops: limit / predicted / measured core cycles per element",
        "",
        "Limit: the fewest core cycles per element that this core allows the kernel's innermost"
        " loop, the larger of its loop-carried dependency chains and its throughput at the"
        " instructions' latencies and rates probed on"
        f" {limits.cpu_text(report.probes)}, per element; loops.md gives the bound"
        f" that sets it in words. After the measured figure: measured ÷ limit, {limits.BELOW_MARK}"
        " where it lies below the limit by more than the calibration's spread plus the largest"
        " spread of the probes that set the limit, even at the highest clock timed in its run"
        " (a measurement or calibration error, see the warnings); ?: no limit, or no prediction"
        " (loops.md says"
        " why). "
        "Predicted: llvm-mca's cycles per iteration of the kernel's innermost loop divided by the"
        " elements per iteration, which are the loop's index step (the per-lane step of the index"
        " vector, or the step of the scalar counter that decides the loop's branch). Measured: the"
        " estimated core cycles per element of the run with the fewest clocks. The loops themselves"
        " are in"
        " [loops.md](loops.md)" + ("; the chart is [report.png](report.png)." if chart else "."),
        "",
    ]
    for toolchain in report.toolchains:
        table = loops_table(
            report.plans, results.columns, toolchain, report.loops, report.calibration
        )
        if table:
            parts += [f"### {toolchain}", "", table]
    return parts


def placement_section(results: Results) -> str:
    report, floor, repeat = results.report, results.floor, results.report.repeat
    return placement.report_section(
        report.plans,
        report.placements,
        report.placement_count,
        repeat,
        cell_judge(results.columns, floor, results.swept),
        floor.percent,
    )


def failures_section(all_columns: list[Column]) -> list[str]:
    failures = [
        (c, message) for c in all_columns for message in c.messages if c.kind == parse.Kind.FAILED
    ]
    if not failures:
        return []
    return (
        ["## Failures", ""]
        + [f"- {c.title}: {markdown.escape(message)}" for c, message in failures]
        + [""]
    )


def write(path: str, results: Results, chart: bool = True) -> None:
    with open(path, "w") as target:
        target.write(markdown.wrap(text(results, chart)))

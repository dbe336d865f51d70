"""The report's files from parsed results: report.md with a summary and a
table per toolchain, loops.md with the loops behind the figures, results.csv,
results.json (with the run's context, see results.schema.json), and the
chart as report.png and report.svg."""

import contextlib
import dataclasses
import hashlib
import json
import os
import re
import statistics

from . import calibrate, cpus, export, limits, machine_check, parse, placement, probes, run
from . import generators, twins, verdicts

SCHEMA_VERSION = 2
SPREAD_FLAG_PERCENT = 3.0
# A single run's clock that moved by more than this between the calibrations
# around it is named.
CLOCK_MOVED_PERCENT = 1.0
SPREAD_MARK = "*"
NOT_IN_PLAN = "–"
BASELINE = "tavik-ext"
CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
MARKDOWN = re.compile(r"([\\|`<>#*\[\]])")


def escape(text):
    """A text from a results file as it may stand in a line or table cell of
    markdown and on a terminal: control characters (line breaks, ESC) as
    \\xNN, and what markdown reads as structure behind a backslash."""
    return CONTROL.sub(lambda c: f"\\x{ord(c[0]):02x}", MARKDOWN.sub(r"\\\1", str(text)))


@dataclasses.dataclass
class Report:
    """Everything one report is made of."""

    toolchains: list
    outcomes: list
    machine: object  # calibrate.Machine
    calibration: object  # calibrate.Calibration
    mcpu: str | None = None
    warnings: list = dataclasses.field(default_factory=list)
    # (toolchain, deliverable) -> [loops.KernelLoop]
    loops: dict = dataclasses.field(default_factory=dict)
    repeat: int = 1
    # Toolchains, deliverables or parts left out, and why.
    notes: list = dataclasses.field(default_factory=list)
    # Date, host, commit, versions: see results.schema.json.
    context: dict = dataclasses.field(default_factory=dict)
    # The placement sweep: (toolchain, deliverable, label) -> placement.Spread
    placements: dict = dataclasses.field(default_factory=dict)
    placement_count: int = 0
    # The sweep's runs: (offset, parse.Outcome)
    placement_runs: list = dataclasses.field(default_factory=list)
    probes: object = None  # probes.Probes
    # The brief calibrations just before and just after each run:
    # (toolchain, deliverable, run) -> (calibrate.Brief, calibrate.Brief)
    run_calibrations: dict = dataclasses.field(default_factory=dict)

    def run_figures(self, outcome):
        """A run's counter rate (MHz), core cycles per tick and how far its
        clock moved (percent): its own calibrations', or the report's."""
        briefs = self.run_calibrations.get((outcome.toolchain, outcome.deliverable, outcome.run))
        ratio, mhz, moved = calibrate.run_figures(*briefs) if briefs else (None, None, None)
        if ratio is None:
            return self.calibration.tsc_mhz, self.calibration.ratio, None
        return mhz, ratio, moved


@dataclasses.dataclass
class Figure:
    minimum: float
    median: float
    maximum: float
    spread_percent: float
    runs: int

    @property
    def flagged(self):
        return self.runs > 1 and self.spread_percent > SPREAD_FLAG_PERCENT


@dataclasses.dataclass
class Column:
    toolchain: str
    deliverable: str
    kind: parse.Kind
    messages: list
    clocks: dict  # label -> Figure of the clocks as printed
    ns: dict
    gate: str = ""  # twins.GATE where the twin ran in the deliverable's place
    stray: str = ""  # where its runs ran otherwise than asked (cpus.stray)
    # label -> each run's counter clocks at full precision, in run order
    full_runs: dict = dataclasses.field(default_factory=dict)
    # label -> each run's estimated core cycles (its clocks times its calibration)
    cycle_runs: dict = dataclasses.field(default_factory=dict)

    @property
    def full(self):
        return {label: figure(values) for label, values in self.full_runs.items()}

    @property
    def shown_clocks(self):
        """The clocks as the deliverable printed them, for display, with the
        spread of the full-precision figures."""
        full = self.full
        return {
            label: dataclasses.replace(found, spread_percent=full[label].spread_percent)
            for label, found in self.clocks.items()
        }

    @property
    def cycles(self):
        """label -> Figure of core cycles whose minimum is the run with the
        fewest ticks times that run's calibration; {} without calibrations."""
        found = {}
        for label, values in self.cycle_runs.items():
            if None in values:
                return {}
            ticks = self.full_runs[label]
            at_minimum = values[ticks.index(min(ticks))]
            spread = figure(values)
            found[label] = dataclasses.replace(spread, minimum=at_minimum)
        return found

    @property
    def title(self):
        return f"{self.toolchain} {self.deliverable}"


def figure(values):
    low = min(values)
    spread = (max(values) - low) / low * 100.0 if low > 0 else 0.0
    return Figure(low, statistics.median(values), max(values), spread, len(values))


def full_figures(outcome, run_figures):
    """(full-precision clocks, estimated core cycles or None) per result of
    an outcome, in its order; run_figures(outcome) gives (MHz, ratio)."""
    mhz, ratio = run_figures(outcome)[:2] if run_figures else (None, None)
    full = verdicts.full_clocks([(r.clocks, r.ns) for r in outcome.results], mhz)
    return [(clocks, clocks * ratio if ratio else None) for clocks in full]


def columns(outcomes, toolchains, run_figures=None):
    """A column per toolchain and deliverable, in the order of toolchains
    and of the deliverables; a deliverable with any failed run is failed.
    run_figures(outcome) gives each run's counter rate and calibration
    (Report.run_figures); without it the printed clocks are the full ones."""
    found = []
    for toolchain in toolchains:
        for deliverable in parse.DELIVERABLES:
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
            clocks, ns, full_runs, cycle_runs = {}, {}, {}, {}
            if kind == parse.Kind.FIGURES:
                for measurement in parse.PLAN_OF[deliverable]:
                    rows = [r for o in mine for r in o.results if r.label == measurement.label]
                    clocks[measurement.label] = figure([r.clocks for r in rows])
                    ns[measurement.label] = figure([r.ns for r in rows])
                for outcome in mine:
                    for result, (full, cycles) in zip(
                        outcome.results, full_figures(outcome, run_figures)
                    ):
                        full_runs.setdefault(result.label, []).append(full)
                        cycle_runs.setdefault(result.label, []).append(cycles)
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
                    cpus.column_stray(mine),
                    full_runs,
                    cycle_runs,
                )
            )
    return found


def kernel_loop(loops, column, measurement):
    """The analysed loop of a measurement's kernel in a column's executable,
    or None."""
    by_kernel = {k.kernel: k for k in loops.get((column.toolchain, column.deliverable), [])}
    return by_kernel.get(measurement.kernel)


def cell(column, label, pick, digits, scale=1.0):
    figures = pick(column)
    if label not in figures:
        return NOT_IN_PLAN
    value = figures[label]
    if value.runs == 1:
        return cpus.mark(twins.mark(f"{value.minimum * scale:.{digits}f}", column), column)
    text = f"{value.minimum * scale:.{digits}f} / {value.median * scale:.{digits}f}"
    return cpus.mark(
        twins.mark(text + (f" {SPREAD_MARK}" if value.flagged else ""), column), column
    )


def markdown_table(header, rows, right=()):
    """A table padded to its columns; the columns numbered in right are
    aligned right."""
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]

    def line(texts):
        return (
            "| "
            + " | ".join(
                text.rjust(width) if i in right else text.ljust(width)
                for i, (text, width) in enumerate(zip(texts, widths))
            )
            + " |"
        )

    rule = (
        "|"
        + "|".join(
            "-" * (width + 1) + (":" if i in right else "-") for i, width in enumerate(widths)
        )
        + "|"
    )
    return "\n".join([line(header), rule] + [line(row) for row in rows]) + "\n"


def footnotes(all_columns):
    """The refused and failed columns: a line each, in place of cells."""
    return [
        f"- {c.deliverable}: {'; '.join(c.messages) or c.kind.value}"
        for c in all_columns
        if c.kind != parse.Kind.FIGURES
    ]


def toolchain_table(all_columns, toolchain, pick, digits, scale=1.0):
    """A row per measurement (the extended plan's), a column per deliverable
    of the toolchain that gave figures."""
    shown = [c for c in all_columns if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES]
    if not shown:
        return ""
    header = ["measurement"] + [c.deliverable for c in shown]
    rows = [
        [parse.short_label(m.label)] + [cell(c, m.label, pick, digits, scale) for c in shown]
        for m in parse.EXTENDED_PLAN
    ]
    return markdown_table(header, rows, right=range(1, len(header)))


# What the summary compares: a deliverable, the one it differs from in one
# setting, and that setting.
SUMMARY_PAIRS = [
    ("tavik-ext-sse42", BASELINE, "SSE4.2 target"),
    ("tavik-ext-avx", BASELINE, "AVX target"),
    ("tavik-dyn", "tavik", "shared runtime"),
    ("tavik-dyn-avx", "tavik-dyn", "AVX harness"),
]


def cell_runs(column, label):
    """A cell's runs in estimated core cycles, or in counter clocks at full
    precision without calibrations."""
    return column.cycle_runs[label] if column.cycles else column.full_runs[label]


def swept_runs(placement_runs, run_figures=None):
    """The sweep's full-precision clocks by (toolchain, deliverable, label)
    and then by placement offset."""
    found = {}
    for offset, outcome in placement_runs:
        for result, (full, _) in zip(outcome.results, full_figures(outcome, run_figures)):
            key = (outcome.toolchain, outcome.deliverable, result.label)
            found.setdefault(key, {}).setdefault(offset, []).append(full)
    return found


def judge_cells(theirs, mine, label, floor, swept=None):
    """The Verdict on mine against theirs in one measurement: over every
    placement where both were swept, otherwise over their runs."""
    swept = swept or {}
    a = swept.get((theirs.toolchain, theirs.deliverable, label))
    b = swept.get((mine.toolchain, mine.deliverable, label))
    base, new = cell_runs(theirs, label), cell_runs(mine, label)
    found = verdicts.judge_placements(a, b, floor) if a and b else None
    if found:
        found.ratio = min(new) / min(base)
        return found
    return verdicts.judge(base, new, floor)


def common_word(words):
    return words[0] if len(set(words)) == 1 else verdicts.CANNOT_TELL


def summary_rows(all_columns, toolchains, floor=0.0, swept=None):
    """Per toolchain, compared pair of deliverables and directive group: the
    geometric mean of the per-measurement ratios with their range, the
    geometric means of both in core cycles and clocks, and how many
    measurements the verdicts call faster."""
    rows = []
    for toolchain in toolchains:
        shown = {
            c.deliverable: c
            for c in all_columns
            if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES
        }
        for deliverable, base, setting in SUMMARY_PAIRS:
            if deliverable not in shown or base not in shown:
                continue
            mine, theirs = shown[deliverable], shown[base]
            for group, name in parse.GROUP_NAMES.items():
                plan = [
                    m
                    for m in parse.PLAN_OF[deliverable]
                    if m.group == group and m in parse.PLAN_OF[base]
                ]
                if not plan:
                    continue
                found = [judge_cells(theirs, mine, m.label, floor, swept) for m in plan]
                ratios = [v.ratio for v in found]
                words = [v.word for v in found]

                def means(column, pick):
                    values = pick(column)
                    if not values:
                        return None
                    return verdicts.geometric_mean([values[m.label].minimum for m in plan])

                cycles = [means(c, lambda c: c.cycles) for c in (mine, theirs)]
                clocks = [means(c, lambda c: c.full) for c in (mine, theirs)]
                rows.append(
                    [
                        toolchain,
                        name,
                        twins.mark(deliverable, mine),
                        f"{base} ({setting})",
                        f"{cycles[0]:.2f} / {cycles[1]:.2f}" if None not in cycles else "?",
                        f"{clocks[0]:.2f} / {clocks[1]:.2f}",
                        f"{verdicts.geometric_mean(ratios):.3f}"
                        f" ({min(ratios):.2f}–{max(ratios):.2f})",
                        f"{words.count(verdicts.FASTER)} of {len(plan)}",
                        common_word(words),
                    ]
                )
    return rows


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


def summary_table(all_columns, toolchains, floor=0.0, swept=None):
    rows = summary_rows(all_columns, toolchains, floor, swept)
    if not rows:
        shown = [c for c in all_columns if c.kind == parse.Kind.FIGURES]
        return (
            "No deliverable gave figures.\n"
            if not shown
            else "No two deliverables of one toolchain that differ in one setting gave figures:"
            " nothing to compare.\n"
        )
    return markdown_table(SUMMARY_HEADER, rows, right=(4, 5, 6, 7))


CONSOLE_COLUMNS = [1, 2, 3, 6, 7, 8]


def console_summary(all_columns, toolchains, floor=0.0, swept=None):
    """The summary for the console, narrow enough for 100 columns: a table
    per toolchain, without the geometric means of the figures."""
    rows = summary_rows(all_columns, toolchains, floor, swept)
    if not rows:
        return summary_table(all_columns, toolchains, floor, swept)
    parts = []
    for toolchain in dict.fromkeys(row[0] for row in rows):
        mine = [
            [row[i].split(" (")[0] if i == 3 else row[i] for i in CONSOLE_COLUMNS]
            for row in rows
            if row[0] == toolchain
        ]
        parts += [
            f"{toolchain}:",
            markdown_table([SUMMARY_HEADER[i] for i in CONSOLE_COLUMNS], mine, right=(3, 4)),
        ]
    return "\n".join(parts)


def context_lines(context):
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
    lines += machine_check.context_lines(context.get("machine_check"))
    return lines


def conditions_line(outcomes):
    """How many runs held the binding to CPU 0 and the raised priority while
    they measured, as read from /proc; None where none was read."""
    seen = [o for o in outcomes if o.conditions]
    if not seen:
        return None
    bound = sum(1 for o in seen if o.conditions.bound)
    asked = seen[0].conditions.asked
    text = (
        f"- while measuring (read from /proc): {bound} of {len(seen)} runs bound to CPU {asked}"
        " alone"
    )
    ran_on = sorted({o.conditions.ran_on for o in seen} - {None})
    if ran_on:
        text += ", running on CPU " + run.cpu_list(ran_on)
    native = [o for o in seen if not run.runner(o.toolchain)]
    if native:
        raised = sum(1 for o in native if o.conditions.nice <= run.TRIAL_NICE)
        text += f"; {raised} of {len(native)} at nice {run.TRIAL_NICE}"
    if len(native) < len(seen):
        text += "; under Wine the Windows priorities do not show as nice values"
    return text


def machine_section(machine, calibration, mcpu, found_warnings, conditions=None):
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
    if machine.cpu0_busy_percent is not None:
        lines.append(
            f"- CPU 0 busy in the second before the runs: {machine.cpu0_busy_percent:.1f}%"
        )
    if calibration.problem:
        lines.append(f"- calibration: none ({calibration.problem})")
    else:
        lines += [
            f"- time-stamp counter: {calibration.tsc_mhz:.2f} MHz, against the monotonic clock",
            f"- core cycles per counter tick on CPU 0: {calibration.ratio:.4f} (median of"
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


def loops_table(all_columns, toolchain, loops, calibration=None):
    """Limit / predicted / measured core cycles per element of one toolchain."""
    shown = [c for c in all_columns if c.toolchain == toolchain and c.kind == parse.Kind.FIGURES]
    if not shown:
        return ""
    rows = []
    for measurement in parse.EXTENDED_PLAN:
        row = [parse.short_label(measurement.label)]
        for column in shown:
            if measurement not in parse.PLAN_OF[column.deliverable]:
                row.append(NOT_IN_PLAN)
                continue
            kernel = kernel_loop(loops, column, measurement)
            measured = limits.measured_cycles(column, measurement)
            row.append(limits.cell(kernel, measured, calibration))
        rows.append(row)
    return markdown_table(
        ["measurement"] + [c.deliverable for c in shown], rows, right=range(1, len(shown) + 1)
    )


def noise_floor(all_columns, loops):
    """This run's NoiseFloor: the cells of a toolchain whose innermost loops
    are the same bytes (one kernel at two addresses, the basic plan's
    kernels in three deliverables, kernels the linker folded) measured
    against each other, in estimated core cycles where the runs have them."""
    cells = []
    for column in all_columns:
        for measurement in parse.PLAN_OF[column.deliverable]:
            if measurement.label not in column.full_runs:
                continue
            kernel = kernel_loop(loops, column, measurement)
            loop = kernel.chosen if kernel else None
            code = (
                (column.toolchain, b"".join(i.raw for i in loop.instructions), loop.elements)
                if loop and loop.instructions
                else None
            )
            runs = column.cycle_runs if column.cycles else column.full_runs
            cells.append(
                (
                    f"{column.deliverable} {parse.short_label(measurement.label)}",
                    code,
                    runs[measurement.label],
                )
            )
    return verdicts.noise_floor(cells)


def moved_runs(report, all_columns):
    """The runs whose clock moved, between the calibrations just before and
    just after them, by more than their cells spread over the runs in core
    cycles (and by more than CLOCK_MOVED_PERCENT): (outcome, percent)."""
    spread = {}
    for column in all_columns:
        values = [f.spread_percent for f in (column.cycles or column.full).values() if f.runs > 1]
        spread[(column.toolchain, column.deliverable)] = (
            statistics.median(values) if values else 0.0
        )
    found = []
    for outcome in report.outcomes:
        moved = report.run_figures(outcome)[2]
        limit = max(spread.get((outcome.toolchain, outcome.deliverable), 0.0), CLOCK_MOVED_PERCENT)
        if moved is not None and moved > limit:
            found.append((outcome, moved))
    return found


def verdict_lines(report, all_columns, floor):
    """The header's lines on what the figures can tell: the noise floor,
    one run only, the runs whose clock moved, the cells with two states."""
    in_cycles = any(c.cycles for c in all_columns)
    lines = [floor.text("estimated core cycles" if in_cycles else "counter clocks")]
    if report.repeat == 1:
        lines.append(
            "one run of each deliverable: a difference between two cells cannot be told apart from"
            " the run's noise (every verdict is can't tell or same); run again without --repeat 1"
        )
    moved = moved_runs(report, all_columns)
    if moved:
        lines.append(
            f"{len(moved)} run{'s' if len(moved) > 1 else ''} whose clock moved between the"
            " calibrations just before and just after it more than its cells spread over the runs: "
            + ", ".join(f"{o.toolchain} {o.deliverable} run {o.run} ({m:.1f}%)" for o, m in moved)
        )
    for column in all_columns:
        for label, values in column.full_runs.items():
            found = verdicts.states(values)
            if found:
                lines.append(
                    f"{column.title} {parse.short_label(label)}: {found.text()} (counter clocks);"
                    " compared state by state"
                )
    return lines


def report_markdown(all_columns, report, chart=True):
    calibration, repeat = report.calibration, report.repeat
    ratio = calibration.ratio
    per_run = bool(report.run_calibrations)
    how = (
        "each cell is the figure of the one run"
        if repeat == 1
        else f"each cell is minimum / median of {repeat} runs; {SPREAD_MARK}: the runs spread by"
        " more"
        f" than {SPREAD_FLAG_PERCENT:.0f}%"
    )
    floor = noise_floor(all_columns, report.loops)
    swept = swept_runs(report.placement_runs, report.run_figures)
    parts = ["# tavik: the deliverables compared", ""]
    parts += context_lines(report.context)
    parts += [f"- {note}" for note in twins.header_lines(all_columns) + report.notes]
    parts += [f"- {line}" for line in cpus.header_lines(all_columns, report.context.get("cpu"))]
    parts += [f"- {line}" for line in verdict_lines(report, all_columns, floor)]
    parts += [
        "",
        "## Summary",
        "",
        "Per toolchain, each deliverable against the one it differs from in one setting, per"
        " directive group: the geometric means of both over the group's measurements in estimated"
        " core cycles and in counter clocks, the geometric mean of the per-measurement ratios"
        " (below 1: faster) with their range, in how many measurements the verdict is faster, and"
        " the change where every measurement's verdict agrees. A verdict needs the runs apart,"
        " the difference beyond the noise floor and, with a sweep, every placement.",
        "",
        summary_table(all_columns, report.toolchains, floor.percent, swept),
    ]
    parts += [
        machine_section(
            report.machine,
            calibration,
            report.mcpu,
            report.warnings,
            conditions_line(report.outcomes),
        )
    ]
    parts += [
        "## Figures per toolchain",
        "",
        f"A row per measurement, in the order of the extended plan; a column per deliverable;"
        f" {how}. {NOT_IN_PLAN}: not in that deliverable's plan. Refused and failed deliverables"
        " are named below their toolchain's table.",
        "",
    ]
    for toolchain in report.toolchains:
        parts += [f"### {toolchain}", ""]
        mine = [c for c in all_columns if c.toolchain == toolchain]
        tables = [("Time-stamp-counter clocks per element", lambda c: c.shown_clocks, 2, 1.0)]
        if ratio or per_run:
            tables.append(
                (
                    "Estimated core cycles per element ("
                    + (
                        "each run's clocks × the calibrations just before and after it"
                        if per_run
                        else f"clocks × {ratio:.4f}"
                    )
                    + ")",
                    lambda c: c.cycles,
                    2,
                    1.0,
                )
            )
        tables.append(("Nanoseconds per element", lambda c: c.ns, 3, 1.0))
        for title, pick, digits, scale in tables:
            table = toolchain_table(all_columns, toolchain, pick, digits, scale)
            if table:
                parts += [f"{title}:", "", table]
        parts += footnotes(mine) + ([""] if footnotes(mine) else [])
        if not any(c.kind == parse.Kind.FIGURES for c in mine):
            parts += ["No figures.", ""]
    parts += generators.section(
        all_columns,
        report.toolchains,
        floor.percent,
        lambda theirs, mine, label: judge_cells(theirs, mine, label, floor.percent, swept),
        report.loops,
        "estimated core cycles" if ratio or per_run else "counter clocks",
    )
    parts += [
        "## The loops: limit / predicted / measured core cycles per element",
        "",
        "Limit: the fewest core cycles per element that this core allows the kernel's innermost"
        " loop, the larger of its loop-carried dependency chains and its throughput at the"
        " instructions' latencies and rates probed on CPU 0, per element; loops.md gives the bound"
        f" that sets it in words. After the measured figure: measured ÷ limit, {limits.BELOW_MARK}"
        " where it lies below the limit by more than the calibration's spread (a measurement or"
        " calibration error, see the warnings). "
        "Predicted: llvm-mca's cycles per iteration of the kernel's innermost loop divided by the"
        " elements per iteration, which are the loop's index step (the per-lane step of the index"
        " vector, or the step of the scalar counter that decides the loop's branch). Measured: the"
        " estimated core cycles per element of the run with the fewest clocks. The loops themselves"
        " are in"
        " [loops.md](loops.md)" + ("; the chart is [report.png](report.png)." if chart else "."),
        "",
    ]
    for toolchain in report.toolchains:
        table = loops_table(all_columns, toolchain, report.loops, calibration)
        if table:
            parts += [f"### {toolchain}", "", table]
    parts.append(
        placement.report_section(report.placements, report.placement_count, repeat, floor.percent)
    )
    failures = [
        (c, message) for c in all_columns for message in c.messages if c.kind == parse.Kind.FAILED
    ]
    if failures:
        parts += ["## Failures", ""] + [f"- {c.title}: {message}" for c, message in failures] + [""]
    return "\n".join(parts)


def elements(count):
    if count is None:
        return "an unknown number of elements"
    return f"{count} element" + ("" if count == 1 else "s")


def anchor(*names):
    return "-".join(names).replace("_", "-").lower()


def kernel_facts(kernel, measured, cycles):
    facts = []
    if kernel.address is not None:
        facts.append(f"at {kernel.address:#x}")
    if kernel.chosen:
        loop = kernel.chosen
        facts.append(f"loop {loop.start:#x}–{loop.end:#x}, {len(loop.instructions)} instructions")
        facts += [loop.placement.text()] if loop.placement else []
        facts.append(
            f"{elements(loop.elements)} per iteration: {loop.step_how}"
            if loop.elements
            else f"elements per iteration unknown: {loop.step_how}"
        )
    if kernel.cycles_per_iteration is not None:
        facts.append(f"llvm-mca: {kernel.cycles_per_iteration:.3f} cycles per iteration")
    if kernel.cycles_per_element is not None:
        facts.append(f"predicted {kernel.cycles_per_element:.3f} core cycles per element")
    if measured:
        facts.append(
            f"measured {measured.minimum:.2f} counter clocks per element"
            + (f", {cycles.minimum:.3f} core cycles" if cycles else "")
        )
    facts += limits.facts(kernel, cycles.minimum if cycles else None)
    if kernel.problem:
        facts.append(f"problem: {kernel.problem}")
    return facts


def loops_markdown(loops, all_columns, mcpu, found_probes=None):
    """A table of contents, then per executable its kernels; a function that
    the linker folded several kernels into is shown once, under the first
    measurement that uses it, with the names that share it."""
    shown = [c for c in all_columns if (c.toolchain, c.deliverable) in loops]
    parts = [
        "# The loops behind the figures",
        "",
        f"For each kernel of each executable, its innermost loop as objdump shows it, its limit on"
        f" this core, and llvm-mca's prediction for -mcpu={mcpu}. Elements per iteration: the"
        " loop's index step.",
        "",
        "## Contents",
        "",
        "- [this core](#this-core)",
    ]
    for toolchain in dict.fromkeys(c.toolchain for c in shown):
        parts.append(
            f"- {toolchain}: "
            + ", ".join(
                f"[{c.deliverable}](#{anchor(c.toolchain, c.deliverable)})"
                for c in shown
                if c.toolchain == toolchain
            )
        )
    parts.append("")
    parts += limits.core_section(found_probes)
    for column in shown:
        parts += [
            f'<a id="{anchor(column.toolchain, column.deliverable)}"></a>',
            "",
            f"## {column.title}",
            "",
        ]
        first_of = {}
        for measurement in parse.PLAN_OF[column.deliverable]:
            kernel = kernel_loop(loops, column, measurement)
            here = anchor(column.toolchain, column.deliverable, measurement.kernel)
            parts += [
                f'<a id="{here}"></a>',
                "",
                f"### {parse.short_label(measurement.label)}: `{measurement.kernel}`",
                "",
            ]
            if kernel is None:
                parts += ["not analysed", ""]
                continue
            measured = column.full.get(measurement.label)
            earlier = first_of.get(kernel.address) if kernel.address is not None else None
            if earlier:
                parts += [
                    f"The same function as [`{earlier}`]"
                    f"(#{anchor(column.toolchain, column.deliverable, earlier)})"
                    " (folded by the linker): its loop is shown there."
                    + (
                        f" Measured {measured.minimum:.2f} counter clocks per element."
                        if measured
                        else ""
                    ),
                    "",
                ]
                continue
            if kernel.address is not None:
                first_of[kernel.address] = measurement.kernel
            if kernel.same_code_as:
                parts += [
                    "One function for "
                    + ", ".join(f"`{name}`" for name in [kernel.kernel, *kernel.same_code_as])
                    + " (folded by the linker).",
                    "",
                ]
            cycles = column.cycles.get(measurement.label)
            parts += ["; ".join(kernel_facts(kernel, measured, cycles)), ""]
            for other in kernel.loops:
                if other is not kernel.chosen:
                    parts += [
                        f"Also an innermost loop at {other.start:#x}–{other.end:#x}"
                        f" ({elements(other.elements)} per iteration), not the one that runs the"
                        " bulk.",
                        "",
                    ]
            if kernel.chosen:
                parts += ["```"] + [i.listing() for i in kernel.chosen.instructions] + ["```", ""]
    parts += generators.loops_section(loops, list(dict.fromkeys(c.toolchain for c in shown)))
    return "\n".join(parts)


def brief_record(brief):
    return dataclasses.asdict(brief) if brief else None


def run_calibration_record(report, outcome, moved):
    """A run's calibrations for results.json; None where it had none."""
    briefs = report.run_calibrations.get((outcome.toolchain, outcome.deliverable, outcome.run))
    if not briefs:
        return None
    percent = report.run_figures(outcome)[2]
    return {
        "before": brief_record(briefs[0]),
        "after": brief_record(briefs[1]),
        "moved_percent": percent,
        "clock_moved": outcome in moved,
    }


def loop_record(toolchain, deliverable, kernel):
    loop = kernel.chosen
    return {
        "toolchain": toolchain,
        "deliverable": deliverable,
        "kernel": kernel.kernel,
        "address": kernel.address,
        "same_code_as": kernel.same_code_as,
        "loop_start": loop.start if loop else None,
        "loop_end": loop.end if loop else None,
        "elements_per_iteration": loop.elements if loop else None,
        "index_step": loop.step_how if loop else "",
        # Which code the loop is: two runs of the same loop bytes at the same
        # address measure the same thing.
        "code": (
            hashlib.sha1(b"".join(i.raw for i in loop.instructions)).hexdigest()
            if loop and loop.instructions
            else None
        ),
        "placement": dataclasses.asdict(loop.placement) if loop and loop.placement else None,
        "cycles_per_iteration": kernel.cycles_per_iteration,
        "cycles_per_element": kernel.cycles_per_element,
        "problem": kernel.problem,
        "limit": limits.record(kernel),
    }


def spread_record(found):
    return {
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "spread_percent": found.spread_percent,
    }


def aggregate_records(all_columns, placements=None):
    records = []
    for column in all_columns:
        full, cycles = column.full, column.cycles
        for measurement in parse.PLAN_OF[column.deliverable]:
            clocks = column.clocks.get(measurement.label)
            if not clocks:
                continue
            ns = column.ns[measurement.label]
            states = verdicts.states(column.full_runs[measurement.label])
            records.append(
                {
                    "toolchain": column.toolchain,
                    "deliverable": column.deliverable,
                    "label": measurement.label,
                    "kernel": measurement.kernel,
                    "runs": clocks.runs,
                    "clocks": {
                        "min": clocks.minimum,
                        "median": clocks.median,
                        "max": clocks.maximum,
                        "spread_percent": clocks.spread_percent,
                    },
                    "ns": {
                        "min": ns.minimum,
                        "median": ns.median,
                        "max": ns.maximum,
                        "spread_percent": ns.spread_percent,
                    },
                    "clocks_full": spread_record(full[measurement.label]),
                    "core_cycles": (spread_record(cycles[measurement.label]) if cycles else None),
                    "core_cycles_min": cycles[measurement.label].minimum if cycles else None,
                    "flagged": full[measurement.label].flagged,
                    "states": (
                        {"low": states.low, "high": states.high, "text": states.text()}
                        if states
                        else None
                    ),
                    "placement": placement.record(
                        (placements or {}).get(
                            (column.toolchain, column.deliverable, measurement.label)
                        )
                    ),
                }
            )
    return records


def results_document(report, all_columns):
    moved = [outcome for outcome, _ in moved_runs(report, all_columns)]
    return {
        "schema_version": SCHEMA_VERSION,
        "context": {
            **report.context,
            "repeat": report.repeat,
            "notes": report.notes,
            "warnings": report.warnings,
            "mcpu": report.mcpu,
            "machine": dataclasses.asdict(report.machine),
            "calibration": dataclasses.asdict(report.calibration),
        },
        "runs": [
            {
                "toolchain": o.toolchain,
                "deliverable": o.deliverable,
                "run": o.run,
                "outcome": o.kind.value,
                "message": o.message,
                "gate": o.gate,
                "seconds": o.seconds,
                "bound_to_cpu0": (
                    o.conditions.bound and o.conditions.asked == 0 if o.conditions else None
                ),
                "cpus": o.conditions.cpus if o.conditions else None,
                "nice": o.conditions.nice if o.conditions else None,
                "cpu_asked": o.conditions.asked if o.conditions else None,
                "ran_on": cpus.ran_on(o),
                "calibration": run_calibration_record(report, o, moved),
            }
            for o in report.outcomes
        ],
        "results": [
            {**dataclasses.asdict(r), "clocks_full": full, "core_cycles": cycles}
            for o in report.outcomes
            for r, (full, cycles) in zip(o.results, full_figures(o, report.run_figures))
        ],
        "aggregates": aggregate_records(all_columns, report.placements),
        "noise": noise_floor(all_columns, report.loops).record(),
        "placement_runs": [placement.run_record(offset, o) for offset, o in report.placement_runs],
        "loops": [
            loop_record(toolchain, deliverable, kernel)
            for (toolchain, deliverable), kernels in report.loops.items()
            for kernel in kernels
        ],
        "probes": probes.record(report.probes) if report.probes else None,
    }


def draw_chart(all_columns, ratio, png_path, svg_path, spreads=None, limits_by=None):
    """Grouped bars, a panel per toolchain: for each measurement a bar per
    deliverable, its minimum in core cycles per element (counter clocks
    without a calibration); a dot marks the median of repeated runs, an
    error bar the range over the placement sweep's placements and runs,
    hatching the figures of a measurement twin, a black line across the bar
    its loop's limit (limits_by, in core cycles per element)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.patches as patches
    import matplotlib.pyplot as pyplot

    toolchains = list(dict.fromkeys(c.toolchain for c in all_columns))
    scale = ratio or 1.0
    unit = "estimated core cycles per element" if ratio else "counter clocks per element"
    colours = dict(zip(parse.DELIVERABLES, pyplot.get_cmap("tab10").colors))
    figure_, axes = pyplot.subplots(
        len(toolchains), 1, figsize=(14, 3.6 * len(toolchains) + 0.8), squeeze=False, sharey=True
    )
    labels = [
        m.function + "\n" + parse.group_text(m).replace(" novector", "\nnovector")
        for m in parse.EXTENDED_PLAN
    ]
    for axis, toolchain in zip(axes[:, 0], toolchains):
        notes = []
        for deliverable in parse.DELIVERABLES:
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
            ranges = [[], []]
            shown = column.cycles if ratio else column.full
            for index, measurement in enumerate(parse.EXTENDED_PLAN):
                value = shown.get(measurement.label)
                if value:
                    # A slot for each deliverable whose plan has the measurement.
                    sharing = [d for d in parse.DELIVERABLES if measurement in parse.PLAN_OF[d]]
                    widths.append(0.8 / len(sharing))
                    positions.append(index - 0.4 + widths[-1] * (sharing.index(deliverable) + 0.5))
                    heights.append(value.minimum)
                    medians.append(value.median)
                    flagged.append(value.flagged)
                    # The sweep's range is in counter clocks.
                    spread = (spreads or {}).get((toolchain, deliverable, measurement.label))
                    ranges[0].append(
                        max(value.minimum - spread.minimum * scale, 0) if spread else 0
                    )
                    ranges[1].append(
                        max(spread.maximum * scale - value.minimum, 0) if spread else 0
                    )
                    limit = (limits_by or {}).get((toolchain, deliverable, measurement.label))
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
        plan = parse.EXTENDED_PLAN
        for boundary in [
            n - 0.5 for n in range(1, len(plan)) if plan[n].group != plan[n - 1].group
        ]:
            axis.axvline(boundary, color="grey", linewidth=0.8)
        axis.set_ylabel(unit)
        axis.grid(axis="y", alpha=0.3)
        axis.set_axisbelow(True)
    shown = [
        d
        for d in parse.DELIVERABLES
        if any(c.deliverable == d and c.kind == parse.Kind.FIGURES for c in all_columns)
    ]
    # The sweep's and the twins' keys take a second line of the title.
    keys = ["bars: range over placements and runs"] if spreads else []
    keys += ["black lines: each loop's limit on this core"] if limits_by else []
    keys += ["cross-hatched: measured by the twin"] if any(map(twins.marked, all_columns)) else []
    line = 0.22 / figure_.get_figheight() if keys else 0.0
    figure_.legend(
        [patches.Patch(color=colours[d]) for d in shown],
        shown,
        ncol=len(parse.DELIVERABLES),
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


def write_report(folder, report, chart=True):
    """Writes every file of the report into folder; returns the console's
    summary table and the names of the files written. A chart that cannot be
    drawn is left out with a note, the rest stands."""
    all_columns = columns(report.outcomes, report.toolchains, report.run_figures)
    names = []
    try:
        if chart:
            draw_chart(
                all_columns,
                report.calibration.ratio,
                os.path.join(folder, "report.png"),
                os.path.join(folder, "report.svg"),
                report.placements,
                limits.chart_limits(all_columns, report.loops, report.calibration.ratio),
            )
            names += ["report.png", "report.svg"]
    except ImportError:
        report.notes.append(
            "no chart: matplotlib is not installed (apt-get install python3-matplotlib)"
        )
    except (OSError, ValueError, RuntimeError) as error:
        report.notes.append(f"no chart: {error}")
    if not names:
        # The PNG may be written already when the SVG fails or is interrupted.
        for name in ("report.png", "report.svg"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "report.md"), "w") as target:
        target.write(report_markdown(all_columns, report, chart="report.png" in names))
    with open(os.path.join(folder, "loops.md"), "w") as target:
        target.write(loops_markdown(report.loops, all_columns, report.mcpu, report.probes))
    export.write_csv(os.path.join(folder, "results.csv"), report)
    with open(os.path.join(folder, "results.json"), "w") as target:
        json.dump(results_document(report, all_columns), target, indent=1)
    export.write_gbench(os.path.join(folder, export.GBENCH_FILE), report)
    floor = noise_floor(all_columns, report.loops)
    return (
        console_summary(
            all_columns,
            report.toolchains,
            floor.percent,
            swept_runs(report.placement_runs, report.run_figures),
        ),
        ["report.md", "loops.md", "results.csv", "results.json"] + names + [export.GBENCH_FILE],
    )

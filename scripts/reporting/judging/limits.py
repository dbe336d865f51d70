"""The loops' limits in the report: each kernel loop's Bound (reading/bounds.py)
from the probes of the core, the figures found below their limit, the
"this core" table, and what loops.md, report.md and the chart show of
them."""

from typing import TYPE_CHECKING, Iterator, NamedTuple

from ..reading import bounds, parse
from ..writing import markdown
from ..machine import probes
from ..machine.calibrate import Calibration
from ..reading.loops import KernelLoop

if TYPE_CHECKING:
    from .aggregate import Column

Analysed = dict[tuple[str, str], list[KernelLoop]]

BELOW_MARK = "!"


def attach(analysed: Analysed, found_probes: probes.Probes | None) -> None:
    """Sets the bound of every KernelLoop in analysed ((toolchain,
    deliverable) -> [loops.KernelLoop]) from the probes."""
    for kernels in analysed.values():
        for kernel in kernels:
            if kernel.chosen is None:
                kernel.bound = bounds.Bound(problem=kernel.problem or "no loop")
            else:
                kernel.bound = bounds.bound(kernel.chosen, kernel.chosen.elements, found_probes)


def limit_of(kernel: KernelLoop | None) -> float | None:
    bound = kernel.bound if kernel else None
    return bound.cycles_per_element if bound else None


class Measured(NamedTuple):
    """A cell's estimated core cycles per element: its fewest-ticks run
    times that run's calibration, and the fewest that any run's fastest call
    comes to at the highest clock timed in its run. A clock that changes
    during the calls can escape the calibrations around them; only the
    second is sure to be no fewer cycles than the calls took."""

    cycles: float
    at_fastest_clock: float


def measured_cycles(column: "Column", measurement: parse.Measurement) -> Measured | None:
    """The Measured of a cell; None without a calibration."""
    figure = column.cycles.get(measurement.label)
    fastest = column.at_fastest_clock.get(measurement.label)
    return Measured(figure.minimum, fastest.minimum) if figure and fastest else None


def probe_spread_percent(bound: bounds.Bound) -> float:
    """The largest spread of the probes that set the limit: a chain's sum of
    latencies errs by no larger a part than its worst term, and a rate by
    its own probe's."""
    return max((probe.spread_percent for probe in bound.set_by), default=0.0)


def tolerance_percent(bound: bounds.Bound | None, calibration: Calibration) -> float | None:
    """How far below its limit a figure may lie within the errors of both:
    the calibration's spread, which the measured figure carries, plus the
    spread of the probes that set the limit. Added rather than taken as a
    root of squares: both may fall against the comparison in the same run,
    and only a figure beyond their sum lies below the limit whatever either
    error was. None without a calibration or a limit."""
    if bound is None or bound.cycles_per_element is None or calibration.spread_percent is None:
        return None
    return calibration.spread_percent + probe_spread_percent(bound)


def beyond(cycles: float, bound: bounds.Bound | None, calibration: Calibration) -> bool:
    """Whether cycles per element lie below the limit by more than the
    tolerance."""
    tolerance = tolerance_percent(bound, calibration)
    if bound is None or bound.cycles_per_element is None or tolerance is None:
        return False
    return cycles < bound.cycles_per_element * (1 - tolerance / 100.0)


def below(measured: Measured | None, bound: bounds.Bound | None, calibration: Calibration) -> bool:
    """Whether a figure lies below its limit by more than the tolerance even
    at the highest clock timed in its run."""
    return measured is not None and beyond(measured.at_fastest_clock, bound, calibration)


def below_by_the_clock(
    measured: Measured | None, bound: bounds.Bound | None, calibration: Calibration
) -> bool:
    """Whether a figure lies below its limit by more than the tolerance only
    at the clock timed around its calls: the clock changed during them."""
    return (
        measured is not None
        and beyond(measured.cycles, bound, calibration)
        and not below(measured, bound, calibration)
    )


def tolerance_words(bound: bounds.Bound, calibration: Calibration, tolerance: float) -> str:
    """The tolerance in words, with what it is made of."""
    text = f"{tolerance:.2f}% (the calibration's spread of {calibration.spread_percent:.2f}%"
    if len(bound.set_by) == 1:
        (probe,) = bound.set_by
        text += (
            f" plus the {probe.spread_percent:.2f}% spread of the probe that sets the limit,"
            f" the {probe.kind} of {probe_words(probe.name)}"
        )
    elif bound.set_by:
        setting = ", ".join(
            f"the {probe.kind} of {probe_words(probe.name)} ±{probe.spread_percent:.2f}%"
            for probe in bound.set_by
        )
        text += (
            f" plus the largest spread of the probes that set the limit,"
            f" {probe_spread_percent(bound):.2f}%: {setting}"
        )
    return text + ")"


def entries(
    all_columns: list["Column"], analysed: Analysed
) -> Iterator[tuple["Column", parse.Measurement, KernelLoop]]:
    """(column, measurement, kernel loop) of every figure whose loop was read."""
    for column in all_columns:
        if column.kind != parse.Kind.FIGURES:
            continue
        by_kernel = {k.kernel: k for k in analysed.get((column.toolchain, column.deliverable), [])}
        for measurement in column.plan:
            kernel = by_kernel.get(measurement.kernel)
            if kernel is not None:
                yield column, measurement, kernel


def below_limit_warnings(
    all_columns: list["Column"], analysed: Analysed, calibration: Calibration
) -> list[str]:
    """A warning for each figure below its loop's limit by more than the
    tolerance: a measurement or calibration error; and one for those that
    are not below at the highest clock timed in their runs: a clock that
    changed during the calls, which happens in many runs, so they are named
    together."""
    found, by_the_clock = [], []
    for column, measurement, kernel in entries(all_columns, analysed):
        measured, bound = measured_cycles(column, measurement), kernel.bound
        limit = bound.cycles_per_element if bound else None
        tolerance = tolerance_percent(bound, calibration)
        if not (bound and measured and limit and tolerance is not None):
            continue
        cycles = measured.cycles
        name = f"{column.title} {markdown.escape(parse.short_label(measurement.label))}"
        below_by = f"{(1 - cycles / limit) * 100:.1f}%"
        if below(measured, bound, calibration):
            found.append(
                f"{name}: measured {cycles:.3f} core cycles per element, {below_by} below the"
                f" {limit:.3f} that its loop allows on this core ({bound.words}), more than the"
                f" tolerance of {tolerance_words(bound, calibration, tolerance)}: a measurement or"
                " calibration error; run again, and check the calibration"
            )
        elif below_by_the_clock(measured, bound, calibration):
            by_the_clock.append(
                f"{name} {cycles:.3f} against {limit:.3f} ({below_by} below),"
                f" {measured.at_fastest_clock:.3f} at the highest clock"
            )
    if by_the_clock:
        found.append(
            f"the core's clock changed during the calls of {len(by_the_clock)}"
            f" figure{'s' if len(by_the_clock) > 1 else ''}, unseen by the clocks timed around"
            " them: each lies below its loop's limit in core cycles per element at that clock,"
            " but not at the highest clock timed in its run, so its fastest calls ran at a faster"
            " clock than they were converted at and its minimum is not its loop's: "
            + "; ".join(by_the_clock)
        )
    return found


def chart_limits(
    all_columns: list["Column"], analysed: Analysed, ratio: float | None
) -> dict[parse.Cell, float]:
    """The limit in core cycles per element by cell, for the chart's
    marks; none without a calibration."""
    if not ratio:
        return {}
    found = {}
    for column, measurement, kernel in entries(all_columns, analysed):
        limit = limit_of(kernel)
        if limit is not None:
            found[column.cell(measurement.label)] = limit
    return found


def cell(kernel: KernelLoop | None, measured: Measured | None, calibration: Calibration) -> str:
    """A cell of report.md's loops table: limit / llvm-mca / measured (ratio)."""
    limit = limit_of(kernel)
    predicted = kernel.cycles_per_element if kernel else None
    texts = [f"{value:.2f}" if value is not None else "?" for value in (limit, predicted)]
    if measured is not None:
        texts.append(f"{measured.cycles:.2f}")
        if kernel and limit:
            texts[-1] += f" ({measured.cycles / limit:.2f}×)" + (
                f" {BELOW_MARK}" if below(measured, kernel.bound, calibration) else ""
            )
    return " / ".join(texts)


def facts(kernel: KernelLoop, measured: Measured | None, calibration: Calibration) -> list[str]:
    """loops.md's words about a kernel's limit."""
    bound = kernel.bound
    if bound is None:
        return []
    if bound.cycles_per_element is None:
        return [f"no limit: {bound.problem}"]
    found = [
        f"limit {bound.cycles_per_element:.3f} core cycles per element: {bound.words}"
        f" (latency {bound.latency_cycles:.2f}, throughput {bound.throughput_cycles:.2f}"
        " cycles per iteration)"
    ]
    if measured is not None:
        found.append(f"measured ÷ limit {measured.cycles / bound.cycles_per_element:.2f}")
        if below_by_the_clock(measured, bound, calibration):
            found.append(
                f"{measured.at_fastest_clock / bound.cycles_per_element:.2f} at the highest clock"
                " timed in its run: the clock changed during the calls"
            )
    return found


def probe_words(name: str) -> str:
    """A probe's name in the "this core" table, saying which way its branches go."""
    if name == probes.LOOP:
        return "the empty loop's taken branch"
    return markdown.code(name) + (", not taken" if name.endswith(bounds.PAIR) else "")


def cpu_text(found_probes: probes.Probes | None) -> str:
    """Where the probes ran, as their output names it."""
    cpu = found_probes.cpu if found_probes else None
    return f"CPU {cpu}" if cpu is not None else "the measuring CPU"


def core_section(found_probes: probes.Probes | None) -> list[str]:
    """loops.md's "this core" section: each probed instruction's latency and
    throughput."""
    lines = ['<a id="this-core"></a>', "", "## This core", ""]
    if found_probes is None or found_probes.problem:
        problem = found_probes.problem if found_probes else "not run"
        return lines + [f"No probes of the core: {markdown.escape(problem)}.", ""]
    lines += [
        "Each instruction that the kernels' loops use, probed on"
        f" {cpu_text(found_probes)} before the deliverables ran"
        f" (in {found_probes.seconds or 0:.1f} s): its latency in a dependent chain and how many"
        " of it start per core cycle in independent streams, each the median of rounds of best"
        " trials, in core cycles by the calibration's chain of dependent additions timed beside"
        " it; ± the rounds' spread. The limits of the loops are drawn from these.",
        "",
    ]
    names = list(dict.fromkeys([*found_probes.latency, *found_probes.throughput]))
    rows = []
    for name in names:
        latency = found_probes.latency.get(name)
        throughput = found_probes.throughput.get(name)
        rows.append(
            [
                probe_words(name),
                f"{latency.cycles:.2f} ±{latency.spread_percent:.1f}%" if latency else "–",
                (
                    f"{throughput.per_cycle:.2f} ±{throughput.spread_percent:.1f}%"
                    if throughput
                    else "–"
                ),
            ]
        )
    rows += [
        [markdown.code(name), "not run", markdown.escape(why)]
        for name, why in found_probes.absent.items()
    ]
    table = markdown.table(
        ["instruction", "latency, core cycles", "per core cycle"], rows, right=(1, 2)
    )
    return lines + [table]

"""Why one loop measured faster or slower than another, in one line: what
differs between the two innermost loops (elements per iteration and lanes,
what sets each one's limit, the instructions) and what that does to the
limit, beside the two measured figures. Where the loops are the same code,
where each lies (the 16-, 32- and 64-byte boundaries it crosses) is what
remains; where the limits' ratio falls short of the measured one, the line
says how much is left unexplained.

usage: from reporting.judging import explain
       text = explain.why(base, new, (base_figure, new_figure))  # of loops.KernelLoop
       text = explain.why_saved(base_loop, new_loop, figures)  # of records.Loop"""

import dataclasses
import math

from ..reading import bounds, parse
from ..results import records
from ..writing import markdown
from . import side_by_side, verdicts
from .aggregate import Column, SummaryRow, cell_runs, kernel_loop
from ..reading.loops import KernelLoop, code_digest
from ..reading.disassembly import Placement

# Ratios closer than this (on the log scale, about 0.5%) are taken as equal:
# the line gives them to two decimals.
EQUAL = 0.005
# A text from a results file is cut to this many characters.
MOST_CHARACTERS = 200
EXPLAINED = (verdicts.FASTER, verdicts.SLOWER)
Analysed = dict[tuple[str, str], list[KernelLoop]]


@dataclasses.dataclass(frozen=True)
class Side:
    """What the line needs of one loop; None where it is not known."""

    elements: int | None = None
    lanes: int | None = None
    limit: float | None = None  # core cycles per element
    sets: str = ""  # what sets the limit, in words; or why there is none
    code: str | None = None  # which bytes the loop is (a digest)
    listing: tuple[str, ...] | None = None  # its instructions, addresses aside
    placement: Placement | None = None
    start: int | None = None  # the loop's head
    problem: str = ""  # why the loop is not known
    unlisted: str = ""  # why its instructions are not known, where the line should say


def of_kernel(kernel: KernelLoop | None) -> Side:
    if kernel is None or kernel.chosen is None:
        return Side(problem=(kernel.problem if kernel else "") or "its loop was not analysed")
    loop = kernel.chosen
    bound = kernel.bound if isinstance(kernel.bound, bounds.Bound) else None
    limit = bound.cycles_per_element if bound else None
    if bound is None:
        sets = "no probes of the core"
    elif limit is None:
        sets = bound.problem
    else:
        sets = setting(bound.words)
    return Side(
        loop.elements,
        loop.lanes,
        limit,
        sets,
        code_digest(loop),
        tuple(side_by_side.listing(loop)) if loop.instructions else None,
        loop.placement,
        loop.start,
    )


def setting(words: str) -> str:
    """A bound's words without the elements per iteration that end them."""
    return words.rsplit(", ", 1)[0] if words.endswith("per iteration") else words


def of_saved(loop: records.Loop | None) -> Side:
    """The Side of a loop as loading read it from a results file, which
    keeps no instructions and no lanes; its texts come from outside, and
    are cut."""
    if loop is None:
        return Side(problem="the results file names no such loop")
    if loop.start is None:
        return Side(problem=loop.problem[:MOST_CHARACTERS] or "its loop was not found")
    found = loop.limit
    limit = found.usable if found else None
    sets = ""
    if found:
        sets = setting(found.bound[:MOST_CHARACTERS]) if limit else found.problem[:MOST_CHARACTERS]
    return Side(
        loop.elements,
        None,
        limit,
        sets or "no limit known",
        loop.code,
        None,
        loop.placement,
        loop.start,
        unlisted="the results files keep no instructions",
    )


def why(base: KernelLoop | None, new: KernelLoop | None, figures: tuple[float, float]) -> str:
    """The line for new against base, figures being (base's, new's)
    measured per element."""
    return line(of_kernel(base), of_kernel(new), figures)


def why_saved(
    base: records.Loop | None, new: records.Loop | None, figures: tuple[float, float]
) -> str:
    """The line for two loops of results files; None: the file has none."""
    return line(of_saved(base), of_saved(new), figures)


def elements_text(side: Side) -> str:
    if not side.elements:
        return "elements per iteration unknown"
    text = f"{side.elements} element{'' if side.elements == 1 else 's'} per iteration"
    if side.lanes:
        steps = side.elements // side.lanes
        text += f", {side.lanes} lane{'' if side.lanes == 1 else 's'}"
        text += f" × {steps} steps" if steps > 1 else ""
    return text


def limit_text(side: Side) -> str:
    if side.limit is None:
        return f"no limit: {side.sets}"
    return f"{side.sets}: limit {side.limit:.3f}"


def crossed(placement: Placement | None) -> str:
    if placement is None:
        return "where it lies is not known"
    boundaries = [
        f"{size}-"
        for size, crosses in (
            (16, placement.crosses_16),
            (32, placement.crosses_32),
            (64, placement.crosses_64),
        )
        if crosses
    ]
    where = f"{placement.size} bytes from byte {placement.line_offset} of its 64-byte line"
    if not boundaries:
        return where + ", within one 16-byte block"
    names = ", ".join(boundaries[:-1]) + (" and " if len(boundaries) > 1 else "") + boundaries[-1]
    return f"{where}, crossing {names}byte boundaries"


def explained(base: Side, new: Side, measured: float) -> str:
    """How much of the measured ratio (new over base) the limits' ratio
    explains, as factors in the measured change's direction."""
    if base.limit is None or new.limit is None:
        return "without both limits, how much the loops explain is not known"
    change = math.log(measured)
    direction = 1.0 if change > 0 else -1.0
    total = abs(change)
    by_limits = math.log(new.limit / base.limit) * direction
    if total < EQUAL:
        return "nothing measured to explain"
    if abs(by_limits) < EQUAL:
        return f"the limits are the same: ×{math.exp(total):.2f} unexplained"
    if by_limits < 0:
        return (
            f"the limits go the other way (×{math.exp(-by_limits):.2f}):"
            f" ×{math.exp(total - by_limits):.2f} unexplained"
        )
    if by_limits > total + EQUAL:
        return (
            f"the limits allow ×{math.exp(by_limits):.2f}, more than the ×{math.exp(total):.2f}"
            " measured"
        )
    if by_limits > total - EQUAL:
        return f"the limits explain all of ×{math.exp(total):.2f}"
    return (
        f"the limits explain ×{math.exp(by_limits):.2f} of ×{math.exp(total):.2f};"
        f" ×{math.exp(total - by_limits):.2f} unexplained"
    )


def line(base: Side, new: Side, figures: tuple[float, float]) -> str:
    """The line for new against base, in markdown."""
    base_figure, new_figure = figures
    measured = f"measured {new_figure:.2f} against {base_figure:.2f}"
    ratio = new_figure / base_figure if base_figure > 0 and new_figure > 0 else None
    unknown = [(name, side) for name, side in (("new", new), ("base", base)) if side.problem]
    if unknown:
        return markdown.escape(
            "; ".join(f"the {name} loop is not known ({side.problem})" for name, side in unknown)
            + f"; {measured}"
        )
    same_bytes = base.code is not None and base.code == new.code
    if same_bytes or (base.listing is not None and base.listing == new.listing):
        what = "the same loop bytes" if same_bytes else "the same instructions (addresses aside)"
        limit = f"limit {new.limit:.3f}" if new.limit is not None else "no limit"
        if same_bytes and new.start is not None and new.start == base.start:
            return (
                f"{what} at the same address in both, {markdown.escape(elements_text(new))},"
                f" {limit}: neither the code nor where it lies explains it; {measured}"
            )
        return (
            f"{what} in both, {markdown.escape(elements_text(new))}, {limit}; what remains is"
            f" placement: {crossed(new.placement)}, against {crossed(base.placement)}; {measured}"
        )
    ours, theirs = (
        f"{markdown.escape(elements_text(side))} ({markdown.escape(limit_text(side))})"
        for side in (new, base)
    )
    parts = [f"both {ours}" if ours == theirs else f"{ours} against {theirs}"]
    if base.listing is not None and new.listing is not None and base.elements == new.elements:
        theirs, ours = side_by_side.differences(
            side_by_side.aligned(list(base.listing), list(new.listing))
        )
        parts.append(f"{ours} where the base has {theirs}")
    unlisted = new.unlisted or base.unlisted
    if unlisted:
        parts.append(f"which instructions differ is not known: {unlisted}")
    parts.append(measured)
    if ratio is not None:
        parts.append(explained(base, new, ratio))
    return "; ".join(parts)


def judged(analysed: Analysed, base: Column, new: Column, measurement: parse.Measurement) -> str:
    """The line for a verdict on two columns' cells, from the figures the
    verdict compares."""
    figures = (min(cell_runs(base, measurement.label)), min(cell_runs(new, measurement.label)))
    return why(
        kernel_loop(analysed, base, measurement), kernel_loop(analysed, new, measurement), figures
    )


def intro(what: str, unit: str) -> str:
    return (
        f"Why, for each faster and slower {what}: what differs between the two innermost loops"
        " (elements per iteration, what sets each limit, the instructions) and what that does to"
        f" their limits in core cycles per element, the first named loop first; measured: the"
        f" figures the verdict compares, in {unit} per element."
    )


def summary_lines(summary: list[SummaryRow], analysed: Analysed, unit: str) -> list[str]:
    """report.md's lines under the summary: one per measurement of a row
    whose verdict is faster or slower, [] where there is none."""
    lines = [
        f"- {row.toolchain} {row.deliverable} against {row.base},"
        f" {markdown.escape(parse.short_label(j.measurement.label))}:"
        f" {j.verdict.word} {j.verdict.ratio:.2f}; why: "
        + judged(analysed, j.base, j.new, j.measurement)
        for row in summary
        for j in row.judged
        if j.verdict.word in EXPLAINED
    ]
    return [intro("measurement of the summary's rows", unit), "", *lines, ""] if lines else []

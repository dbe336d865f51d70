"""The code generators compared: per family (GCC, Clang), the versions of the
report's toolchains side by side, measurement by measurement, each against
the family's default toolchain with the report's verdicts; and for loops.md
which versions made the same innermost loop."""

from typing import Callable

from . import explain, side_by_side
from ..reading import disassembly, parse
from ..writing import markdown
from ..runs import toolchains
from .aggregate import Column, cell_runs
from ..reading.loops import KernelLoop, Loop

from ..reading.number_text import read_number
from .verdicts import Verdict

Analysed = dict[tuple[str, str], list[KernelLoop]]
# (version, toolchain) of a family
Member = tuple[str, str]
# (version, toolchain, its kernel's analysis) of a group that made the same loop
LoopOf = tuple[str, str, KernelLoop]
# Beyond any compiler's version number.
VERSION_LIMIT = 1 << 20


def families(names: list[str]) -> dict[str, list[Member]]:
    """family -> [(version, toolchain)] in version order, for the named
    toolchains of a family that has two versions or more among them; a
    family's default toolchain is its reference."""
    try:
        rows = toolchains.table()
    except toolchains.ToolchainTableError:
        return {}
    found: dict[str, list[Member]] = {}
    for name in names:
        row = rows.get(name)
        if row and row.family:
            found.setdefault(row.family, []).append((row.version, name))
    return {
        family: sorted(members, key=lambda m: version_order(*m))
        for family, members in found.items()
        if len(members) > 1
    }


def version_order(version: str, toolchain: str) -> tuple[int, ...]:
    """A toolchain's version as the numbers it is ordered by: 12.2 as (12, 2)."""
    what = f"the toolchain table's version of {toolchain}"
    return tuple(
        read_number(part, what, 0, VERSION_LIMIT, whole=True) for part in version.split(".")
    )


def reference(members: list[Member]) -> Member:
    """The family's default toolchain, else its newest version."""
    rows = toolchains.table()
    defaults = [m for m in members if rows[m[1]].default]
    return (defaults or members)[-1]


def analysed_kernel(
    loops: Analysed, toolchain: str, deliverable: str, kernel: str
) -> KernelLoop | None:
    """The kernel's analysis in an executable, where its loop was found."""
    for found in loops.get((toolchain, deliverable), []):
        if found.kernel == kernel and found.chosen is not None:
            return found
    return None


def chosen_loop(loops: Analysed, toolchain: str, deliverable: str, kernel: str) -> Loop | None:
    found = analysed_kernel(loops, toolchain, deliverable, kernel)
    return found.chosen if found else None


def figure_text(column: Column, label: str) -> str:
    return f"{min(cell_runs(column, label)):.2f}" if column.full_runs.get(label) else "–"


def section(
    all_columns: list[Column],
    names: list[str],
    floor: float,
    judge: Callable[[Column, Column, str], Verdict],
    loops: Analysed,
    unit: str,
) -> list[str]:
    """report.md's section, "" where no family has two versions. judge is
    the report's verdict on (base column, new column, label)."""
    found = families(names)
    if not found:
        return []
    by_key = {(c.toolchain, c.deliverable): c for c in all_columns if c.kind == parse.Kind.FIGURES}
    parts = [
        "## Code generators compared",
        "",
        f"Per family, each version's minimum in {unit} per element, measurement by measurement;"
        " then the family's default version against each other one: the verdict (faster: the"
        " default is faster) and the ratio of the minima, by the same rules as the summary (the"
        " runs apart, beyond the noise floor of"
        f" {floor:.0f}% and, with a sweep, at every placement). Same loop: the versions whose"
        " innermost loops are the same instructions (loops.md shows the others side by side).",
        "",
    ]
    for family, members in found.items():
        ref_version, ref = reference(members)
        others = [m for m in members if m[1] != ref]
        header = ["deliverable", "measurement"] + [f"{family} {v}" for v, _ in members]
        header += [f"{ref_version} vs {v}" for v, _ in others] + ["same loop"]
        rows = []
        changed = []
        why_lines: list[str] = []
        version_of = {toolchain: version for version, toolchain in members}
        for deliverable in parse.deliverables():
            shown = [by_key.get((t, deliverable)) for _, t in members]
            if not any(shown):
                continue
            for measurement in next(c for c in shown if c).plan:
                label = measurement.label
                row = [deliverable, markdown.escape(parse.short_label(label))]
                row += [figure_text(c, label) if c else "–" for c in shown]
                mine = by_key.get((ref, deliverable))
                verdict_of = {}
                for _, other in others:
                    theirs = by_key.get((other, deliverable))
                    if (
                        not (mine and theirs)
                        or label not in mine.full_runs
                        or (label not in theirs.full_runs)
                    ):
                        row.append("–")
                        continue
                    verdict = judge(theirs, mine, label)
                    row.append(f"{verdict.word} {verdict.ratio:.2f}")
                    verdict_of[other] = row[-1]
                    if verdict.word in explain.EXPLAINED:
                        why_lines.append(
                            f"- {deliverable} {row[1]} ({ref_version} vs {version_of[other]}:"
                            f" {row[-1]}); why: " + explain.judged(loops, theirs, mine, measurement)
                        )
                row.append(same_loop_text(loops, members, deliverable, measurement.kernel))
                rows.append(row)
                changed += change_lines(
                    loops, family, members, deliverable, measurement, verdict_of
                )
        parts += [f"### {family}", "", markdown.table(header, rows)]
        if why_lines:
            parts += [explain.intro("verdict of the table", unit), "", *why_lines, ""]
        if changed:
            parts += [
                f"Where the versions' loops differ, the instructions of each that {family}"
                f" {ref_version}'s has not, beside the verdict:",
                "",
                *changed,
                "",
            ]
    return parts


def same_loop_groups(
    loops: Analysed, members: list[Member], deliverable: str, kernel: str
) -> list[list[LoopOf]]:
    """The versions grouped by identical innermost loops, in version order;
    versions whose loop is unknown are left out."""
    groups: dict[tuple, list[LoopOf]] = {}
    for version, toolchain in members:
        found = analysed_kernel(loops, toolchain, deliverable, kernel)
        if found is not None and found.chosen is not None:
            key = tuple(side_by_side.listing(found.chosen))
            groups.setdefault(key, []).append((version, toolchain, found))
    return list(groups.values())


def change_lines(
    loops: Analysed,
    family: str,
    members: list[Member],
    deliverable: str,
    measurement: parse.Measurement,
    verdict_of: dict[str, str],
) -> list[str]:
    """For each group of versions that made a loop other than the default
    version's, a line naming what differs; verdict_of holds the verdict of
    the default version against each other toolchain."""
    groups = same_loop_groups(loops, members, deliverable, measurement.kernel)
    ref_version, ref = reference(members)
    mine = next((g for g in groups if any(t == ref for _, t, _ in g)), None)
    if mine is None:
        return []
    lines = []
    for group in groups:
        if group is mine:
            continue
        theirs, ours = side_by_side.differences(side_by_side.rows(group[0][2], mine[0][2]))
        verdicts = "; ".join(
            f"{ref_version} vs {version}: {verdict_of[toolchain]}"
            for version, toolchain, _ in group
            if toolchain in verdict_of
        )
        lines.append(
            f"- {deliverable} {markdown.escape(parse.short_label(measurement.label))}"
            + (f" ({verdicts})" if verdicts else "")
            + f": {family} {', '.join(v for v, _, _ in group)} {theirs}"
            f" where {ref_version} has {ours}"
        )
    return lines


def same_loop_text(loops: Analysed, members: list[Member], deliverable: str, kernel: str) -> str:
    groups = same_loop_groups(loops, members, deliverable, kernel)
    if not groups:
        return "not analysed"
    if len(groups) == 1:
        return "all"
    return "; ".join("=".join(version for version, _, _ in group) for group in groups)


def loops_section(plans: parse.Plans, loops: Analysed, names: list[str]) -> list[str]:
    """loops.md's section: per family, deliverable and kernel, which versions
    made the same loop, and where two differ the first of each group side by
    side with the reference's."""
    found = families(names)
    if not found:
        return []
    parts = [
        "## The versions' loops",
        "",
        "Per family, deliverable and kernel: the versions whose innermost loops are the same"
        " instructions (addresses aside); where they differ, each other loop beside the default"
        " version's.",
        "",
    ]
    for family, members in found.items():
        ref_version, ref = reference(members)
        parts += [f"### {family}", "", directives_line(plans, loops, family, members), ""]
        for deliverable, plan in plans.of.items():
            for measurement in plan:
                groups = same_loop_groups(loops, members, deliverable, measurement.kernel)
                if not groups:
                    continue
                title = f"{deliverable} `{measurement.kernel}`"
                if len(groups) == 1:
                    parts += [
                        f"- {title}: the same loop in {family} {', '.join(v for v, _ in members)}"
                    ]
                    continue
                parts += [
                    f"- {title}: "
                    + "; ".join(
                        "the same loop in " + ", ".join(v for v, _, _ in group)
                        if len(group) > 1
                        else f"a loop of its own in {group[0][0]}"
                        for group in groups
                    ),
                    "",
                ]
                mine = next((g for g in groups if any(t == ref for _, t, _ in g)), groups[-1])
                for group in groups:
                    if group is mine:
                        continue
                    parts += side_by_side.block(
                        f"{family} {group[0][0]}",
                        f"{family} {mine[0][0]}",
                        side_by_side.rows(group[0][2], mine[0][2]),
                    )
                    parts.append("")
        parts.append("")
    return parts


def directive_faults(loop: Loop, group: str) -> list[str]:
    """How a loop of a directive group's kernel does other than its
    directives ask: more than one step per iteration under Unroll(0), vector
    registers in a novector loop."""
    faults = []
    if loop.elements and loop.lanes and loop.elements > loop.lanes:
        faults.append(f"{loop.elements // loop.lanes} steps per iteration")
    if group == "novector" and any(map(disassembly.uses_vector_registers, loop.instructions)):
        faults.append("vector instructions")
    return faults


def directives_line(plans: parse.Plans, loops: Analysed, family: str, members: list[Member]) -> str:
    found = []
    for version, toolchain in members:
        for deliverable, plan in plans.of.items():
            for m in plan:
                loop = chosen_loop(loops, toolchain, deliverable, m.kernel)
                if loop is None or m.group == "default":
                    continue
                faults = directive_faults(loop, m.group)
                if faults:
                    found.append(
                        f"{family} {version} {deliverable} `{m.kernel}`: {', '.join(faults)}"
                    )
    if not found:
        return (
            "Directives: every version's Unroll(0) loops take one step per iteration and its"
            " novector loops are scalar, as they ask."
        )
    return "Directives not followed: " + "; ".join(found) + "."

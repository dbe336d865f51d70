"""The code generators compared: per family (GCC, Clang), the versions of the
report's toolchains side by side, measurement by measurement, each against
the family's default toolchain with the report's verdicts; and for loops.md
which versions made the same innermost loop."""

import re
from typing import Callable

from . import machine_code, markdown, parse, toolchains
from .aggregate import Column, cell_runs
from .loops import KernelLoop, Loop
from .verdicts import Verdict

Analysed = dict[tuple[str, str], list[KernelLoop]]
# (version, toolchain) of a family
Member = tuple[str, str]
# (version, toolchain, its loop) of a group that made the same loop
LoopOf = tuple[str, str, Loop]

BRANCH_TARGET = re.compile(r"^([0-9a-f]+) <[^>]*>$")
RIP_DISPLACEMENT = re.compile(r"^-?0x[0-9a-f]+\(%rip\)")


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
        family: sorted(members, key=lambda m: tuple(int(p) for p in m[0].split(".") if p.isdigit()))
        for family, members in found.items()
        if len(members) > 1
    }


def reference(members: list[Member]) -> Member:
    """The family's default toolchain, else its newest version."""
    rows = toolchains.table()
    defaults = [m for m in members if rows[m[1]].default]
    return (defaults or members)[-1]


def loop_code(loop: Loop) -> tuple:
    """A loop's instructions, addresses aside: branches within it by their
    distance from its head, operands relative to the instruction pointer
    without their displacement."""
    code = []
    for insn in loop.instructions:
        operands = []
        for operand in insn.operands:
            target = BRANCH_TARGET.match(operand)
            if target:
                operand = "+%x" % (int(target.group(1), 16) - loop.start)
            operands.append(RIP_DISPLACEMENT.sub("(%rip)", operand))
        code.append((insn.mnemonic, tuple(operands)))
    return tuple(code)


def chosen_loop(loops: Analysed, toolchain: str, deliverable: str, kernel: str) -> Loop | None:
    for found in loops.get((toolchain, deliverable), []):
        if found.kernel == kernel:
            return found.chosen
    return None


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
        for deliverable in parse.deliverables():
            shown = [by_key.get((t, deliverable)) for _, t in members]
            if not any(shown):
                continue
            for measurement in next(c for c in shown if c).plan:
                label = measurement.label
                row = [deliverable, parse.short_label(label)]
                row += [figure_text(c, label) if c else "–" for c in shown]
                mine = by_key.get((ref, deliverable))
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
                row.append(same_loop_text(loops, members, deliverable, measurement.kernel))
                rows.append(row)
        parts += [f"### {family}", "", markdown.table(header, rows)]
    return parts


def same_loop_groups(
    loops: Analysed, members: list[Member], deliverable: str, kernel: str
) -> list[list[LoopOf]]:
    """The versions grouped by identical innermost loops, in version order;
    versions whose loop is unknown are left out."""
    groups: dict[tuple, list[LoopOf]] = {}
    for version, toolchain in members:
        loop = chosen_loop(loops, toolchain, deliverable, kernel)
        if loop is not None:
            groups.setdefault(loop_code(loop), []).append((version, toolchain, loop))
    return list(groups.values())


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
                    parts += side_by_side(family, group[0], mine[0]) + [""]
        parts.append("")
    return parts


def directive_faults(loop: Loop, group: str) -> list[str]:
    """How a loop of a directive group's kernel does other than its
    directives ask: more than one step per iteration under Unroll(0), vector
    registers in a novector loop."""
    faults = []
    if loop.elements and loop.lanes and loop.elements > loop.lanes:
        faults.append(f"{loop.elements // loop.lanes} steps per iteration")
    if group == "novector" and any(map(machine_code.uses_vector_registers, loop.instructions)):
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


def side_by_side(family: str, left: LoopOf, right: LoopOf) -> list[str]:
    (lv, _, ll), (rv, _, rl) = left, right
    lv, rv = f"{family} {lv}", f"{family} {rv}"
    a = [i.text for i in ll.instructions]
    b = [i.text for i in rl.instructions]
    width = max([len(t) for t in a] + [len(lv)])
    lines = ["```", f"{lv.ljust(width)} | {rv}"]
    for n in range(max(len(a), len(b))):
        x = a[n] if n < len(a) else ""
        y = b[n] if n < len(b) else ""
        lines.append(f"{x.ljust(width)} | {y}".rstrip())
    return lines + ["```"]

"""loops.md's section of the compared pairs (judging/pairs.py): per toolchain, each
deliverable's innermost loops beside its base's, measurement by
measurement."""

from . import markdown
from ..reading import parse
from ..judging import side_by_side
from ..reading.loops import KernelLoop
from ..judging.pairs import PAIRS

Analysed = dict[tuple[str, str], list[KernelLoop]]
TITLE = "The compared loops side by side"
ANCHOR = "the-compared-loops-side-by-side"


def kernel_of(loops: Analysed, toolchain: str, deliverable: str, kernel: str) -> KernelLoop | None:
    return next((k for k in loops.get((toolchain, deliverable), []) if k.kernel == kernel), None)


def pair_parts(
    plans: parse.Plans, loops: Analysed, toolchain: str, deliverable: str, base: str
) -> list[str]:
    """The measurements that both plans hold, each pair of loops shown once:
    a kernel that the linker folded into one shown before names it."""
    parts = []
    shown: dict[tuple[int | None, int | None], str] = {}
    for measurement in plans.of[deliverable]:
        if measurement not in plans.of[base]:
            continue
        theirs = kernel_of(loops, toolchain, base, measurement.kernel)
        mine = kernel_of(loops, toolchain, deliverable, measurement.kernel)
        parts += [
            f"#### {markdown.escape(parse.short_label(measurement.label))}: `{measurement.kernel}`",
            "",
        ]
        if not (theirs and mine and theirs.chosen and mine.chosen):
            parts += ["Not both loops were found: nothing to set side by side.", ""]
            continue
        key = (theirs.address, mine.address)
        if None not in key and key in shown:
            parts += [f"The same two functions as `{shown[key]}`'s (folded by the linker).", ""]
            continue
        shown[key] = measurement.kernel
        found = side_by_side.rows(theirs, mine)
        if side_by_side.same(found):
            parts += [
                f"The same loop in both, {len(mine.chosen.instructions)} instructions"
                " (addresses aside).",
                "",
            ]
            continue
        parts += side_by_side.block(f"{toolchain} {base}", f"{toolchain} {deliverable}", found)
        parts.append("")
    return parts


def section(plans: parse.Plans, loops: Analysed, toolchains: list[str]) -> list[str]:
    """The section, [] where no toolchain has both loops of a pair."""
    parts = []
    for toolchain in toolchains:
        for pair in PAIRS:
            if (toolchain, pair.deliverable) in loops and (toolchain, pair.base) in loops:
                parts += [
                    f"### {toolchain}: {pair.deliverable} against {pair.base} ({pair.setting})",
                    "",
                    *pair_parts(plans, loops, toolchain, pair.deliverable, pair.base),
                ]
    if not parts:
        return []
    return [
        f'<a id="{ANCHOR}"></a>',
        "",
        f"## {TITLE}",
        "",
        "Per toolchain, each deliverable's innermost loops beside those of the one it differs from"
        " in one setting, as the summary compares them: the base on the left, instructions"
        " aligned where they match, and under each loop its elements per iteration, its"
        " loop-carried chains and its limit on this core. " + side_by_side.MARKS_TEXT,
        "",
        *parts,
    ]

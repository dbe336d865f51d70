"""loops.md: for each kernel of each executable its innermost loop as
objdump shows it, with its limit on this core and llvm-mca's prediction; the
probes of the core; each compared pair's loops side by side; and which
versions of a code generator made the same loop."""

from ..judging import generators, limits
from . import loops_compared, markdown
from ..reading import parse
from ..judging.aggregate import Figure, Results, kernel_loop
from ..reading.loops import KernelLoop
from ..machine.calibrate import Calibration

FILE = "loops.md"


def elements(count: int | None) -> str:
    if count is None:
        return "an unknown number of elements"
    return f"{count} element" + ("" if count == 1 else "s")


def anchor(*names: str) -> str:
    return "-".join(names).replace("_", "-").lower()


def kernel_facts(
    kernel: KernelLoop,
    measured: Figure | None,
    cycles: limits.Measured | None,
    calibration: Calibration,
) -> list[str]:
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
            + (f", {cycles.cycles:.3f} core cycles" if cycles else "")
        )
    facts += limits.facts(kernel, cycles, calibration)
    if kernel.problem:
        facts.append(f"problem: {kernel.problem}")
    return facts


def text(results: Results) -> str:
    """A table of contents, then per executable its kernels; a function that
    the linker folded several kernels into is shown once, under the first
    measurement that uses it, with the names that share it."""
    report, all_columns = results.report, results.columns
    loops, mcpu = report.loops, report.mcpu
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
    toolchains = list(dict.fromkeys(c.toolchain for c in shown))
    compared = loops_compared.section(report.plans, loops, toolchains)
    if compared:
        parts.append(f"- [{loops_compared.TITLE.lower()}](#{loops_compared.ANCHOR})")
    parts.append("")
    parts += limits.core_section(report.probes)
    for column in shown:
        parts += [
            f'<a id="{anchor(column.toolchain, column.deliverable)}"></a>',
            "",
            f"## {column.title}",
            "",
        ]
        first_of: dict[int, str] = {}
        for measurement in column.plan:
            kernel = kernel_loop(loops, column, measurement)
            here = anchor(column.toolchain, column.deliverable, measurement.kernel)
            parts += [
                f'<a id="{here}"></a>',
                "",
                f"### {markdown.escape(parse.short_label(measurement.label))}:"
                f" `{measurement.kernel}`",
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
            cycles = limits.measured_cycles(column, measurement)
            parts += ["; ".join(kernel_facts(kernel, measured, cycles, report.calibration)), ""]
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
    parts += compared
    parts += generators.loops_section(report.plans, loops, toolchains)
    return "\n".join(parts)


def write(path: str, results: Results) -> None:
    with open(path, "w") as target:
        target.write(markdown.wrap(text(results)))

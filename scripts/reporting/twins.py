"""The measurement twins of the gated deliverables: where the processor gate
refuses a processor, the report runs the deliverable's twin (the same
measured objects with an entry that checks only the CPUID bits its target
needs, listed under "twins" in the build's product table) and shows its
figures in the deliverable's column, marked; where the twin cannot run
either, the column says so."""

import os
from collections.abc import Callable
from typing import TYPE_CHECKING

from . import parse, run

if TYPE_CHECKING:
    from .aggregate import Column

MARK = "†"
GATE = "refused, measured by twin"
NEITHER = "its measurement twin cannot run here either"


def target_names(build_dir: str, deliverables: list[str], every: bool = False) -> list[str]:
    """The build targets of the twins of the gated deliverables, or with
    every of all, as the configured build's product table names them."""
    products, _ = parse.read_product_table(os.path.join(build_dir, parse.PRODUCT_TABLE))
    return [
        p.twin
        for p in products
        if p.name in deliverables and p.twin and (every or p.gate != "none")
    ]


def measure_refused(
    plans: parse.Plans,
    outcomes: list[parse.Outcome],
    paths: dict[str, dict[str, tuple[str, int | None]]],
    progress: Callable[[str], None],
    timeout: float = run.TIMEOUT_SECONDS,
    roots: dict[str, str] | None = None,
) -> list[parse.Outcome]:
    """Runs the twin of each refused run in outcomes (paths: toolchain ->
    deliverable -> its twin's executable and refusal status; roots: the build
    folder of each toolchain, which its twins must not leave) and puts its
    outcome in the refused one's place: figures marked GATE, or the refusal
    with why the twin cannot run either."""
    roots = roots or {}
    refused = [
        n
        for n, o in enumerate(outcomes)
        if o.kind == parse.Kind.REFUSED and o.deliverable in paths.get(o.toolchain, {})
    ]
    for step, index in enumerate(refused, start=1):
        outcome = outcomes[index]
        path, refusal_status = paths[outcome.toolchain][outcome.deliverable]
        if not os.path.lexists(path):
            name = os.path.basename(path).removesuffix(run.suffix(outcome.toolchain))
            outcome.message += (
                f"; its measurement twin is not built (cmake --build --preset {outcome.toolchain}"
                f" --target {name})"
            )
            continue
        progress(
            f"[twin {step}/{len(refused)}] {outcome.toolchain} {outcome.deliverable} is refused"
            f" by its gate: its twin {os.path.basename(path)}"
        )

        def show(line: str) -> None:
            if parse.RESULT_LINE.fullmatch(line):
                progress("    " + line)

        runner = run.runner(outcome.toolchain)
        twin = run.run_deliverable(
            plans,
            outcome.toolchain,
            outcome.deliverable,
            outcome.run,
            path,
            runner,
            show,
            timeout,
            roots.get(outcome.toolchain),
            lambda line: progress("    " + line),
        )
        if twin.kind == parse.Kind.FIGURES:
            twin.gate = GATE
            twin.message = outcome.message
            for result in twin.results:
                result.gate = GATE
            outcomes[index] = twin
        elif twin.status == refusal_status:
            outcome.message += f"; {NEITHER}" + (
                ": " + parse.quote(twin.error.strip().splitlines()[-1])
                if twin.error.strip()
                else ""
            )
            progress("    the twin cannot run here either")
        else:
            twin.message = f"the measurement twin: {twin.message}"
            outcomes[index] = twin
            progress("    " + twin.message)
    return outcomes


def marked(column: "Column") -> bool:
    return column.gate == GATE


def mark(text: str, column: "Column") -> str:
    """A table cell's text, marked where the twin measured it."""
    return f"{text} {MARK}" if marked(column) else text


def header_lines(all_columns: list["Column"]) -> list[str]:
    """The line that says why columns hold their twin's figures."""
    titles = [c.title for c in all_columns if marked(c)]
    if not titles:
        return []
    return [
        f"{MARK} {', '.join(titles)}: the processor gate refuses this processor, so"
        " the deliverable's measurement twin ran in its place: the same measured code, byte for"
        " byte, with an entry that checks only the CPUID bits its target needs."
    ]

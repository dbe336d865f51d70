"""The deliverables' measurement twins, which measure every cell: the same
measured objects, which print what the deliverable prints and a record of
every call after each result line (listed under "twins" in the build's
product table). The deliverable itself runs once per report, its output
checked. A gated twin's entry checks only the CPUID bits its target needs:
where the processor gate refuses a processor, the twin's figures fill the
deliverable's column, marked; where the twin cannot run either, the column
says so."""

import dataclasses
import os
from typing import TYPE_CHECKING

from ..reading import parse

if TYPE_CHECKING:
    from ..judging.aggregate import Column

MARK = "†"
GATE = "refused, measured by twin"
NEITHER = "its measurement twin cannot run here either"


def target_names(build_dir: str, deliverables: list[str]) -> list[str]:
    """The build targets of the deliverables' twins, as the configured
    build's product table names them."""
    products, _ = parse.read_product_table(os.path.join(build_dir, parse.PRODUCT_TABLE))
    return [p.twin for p in products if p.name in deliverables and p.twin]


def checked(twin: parse.Outcome, deliverable: parse.Outcome) -> parse.Outcome:
    """A twin's outcome with its deliverable's own run, which checks the
    deliverable's output: where the gate refuses the processor, the twin's
    figures marked GATE, or the refusal with why the twin cannot run either
    (the twin's refusal already read by binding.twin_refusal); where the
    deliverable failed, its failure, the twin's results kept beside it."""
    if deliverable.kind == parse.Kind.FAILED:
        return dataclasses.replace(
            twin, kind=parse.Kind.FAILED, message=deliverable.message, results=twin.results
        )
    if deliverable.kind != parse.Kind.REFUSED:
        return twin
    if twin.kind == parse.Kind.FIGURES:
        results = [dataclasses.replace(r, gate=GATE) for r in twin.results]
        return dataclasses.replace(twin, gate=GATE, message=deliverable.message, results=results)
    if twin.kind == parse.Kind.REFUSED:
        last = twin.error.strip().splitlines()[-1:]
        return dataclasses.replace(
            twin,
            message=f"{deliverable.message}; {NEITHER}"
            + (": " + parse.quote(last[0]) if last else ""),
        )
    return dataclasses.replace(twin, message=f"the measurement twin: {twin.message}")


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

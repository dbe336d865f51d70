"""Which CPU the runs measured on. The deliverables bind themselves to CPU 0;
scripts/run --cpu N runs every deliverable's measurement twin in its place,
which binds to CPU N instead and changes nothing else. Each run's binding and
the CPU its busiest thread ran on are read from its threads while it
measures; a cell with a run that was not bound to the CPU asked for, or ran on
another, is marked."""

import os
from collections.abc import Iterable
from typing import TYPE_CHECKING

from . import check
from ..reading import parse
from ..runs import run

if TYPE_CHECKING:
    from ..judging import aggregate

MARK = "‡"
# The driver's binding is a 64-bit mask.
HIGHEST_CPU = 63


def unusable(cpu: int) -> str:
    """Why --cpu cannot take cpu on this machine, or ""."""
    online = check.cpu_set(check.read_text(f"{check.SYS_CPU}/online"))
    if not online:
        online = set(range(os.cpu_count() or 1))
    if cpu > HIGHEST_CPU:
        return f"a CPU of 0 to {HIGHEST_CPU}, not {cpu}"
    if cpu not in online:
        return f"CPU {cpu} is not online here (online: {run.cpu_list(sorted(online))})"
    return ""


def ran_on(outcome: parse.Outcome) -> int | None:
    """The CPU the run's busiest thread was on while it measured, or None."""
    conditions = outcome.conditions
    return conditions.ran_on if conditions else None


def stray(outcome: parse.Outcome) -> str:
    """How the run's thread was placed otherwise than asked, or ""."""
    conditions = outcome.conditions
    if not conditions or outcome.kind != parse.Kind.FIGURES:
        return ""
    if not conditions.bound and len(conditions.cpus) == 1:
        return f"bound to CPU {conditions.cpus[0]}"
    if not conditions.bound:
        return f"unbound (CPUs {run.cpu_list(conditions.cpus)})"
    if conditions.ran_on is not None and conditions.ran_on != conditions.asked:
        return f"on CPU {conditions.ran_on}"
    return ""


def run_label(outcome: parse.Outcome) -> str:
    """What other tools are told of where a run measured: "" on CPU 0 as
    the deliverables bind, else the CPU asked for and any stray placement."""
    conditions = outcome.conditions
    asked = f"CPU {conditions.asked}" if conditions and conditions.asked else ""
    placed = stray(outcome)
    return ", ".join(filter(None, [asked, f"ran {placed}" if placed else ""]))


def column_stray(outcomes: Iterable[parse.Outcome]) -> str:
    """Each stray placement among a column's runs, once."""
    return "; ".join(sorted({stray(o) for o in outcomes} - {""}))


def mark(text: str, column: "aggregate.Column") -> str:
    return f"{text} {MARK}" if column.stray else text


def measured_on(asked: int) -> str:
    """The note of a report whose twins measured on CPU asked."""
    return (
        f"measured on CPU {asked} (--cpu {asked}): each deliverable's measurement twin ran in"
        " its place, the same measured code with an entry that moves the driver's binding"
        f" from CPU 0 to CPU {asked}; the core-cycle calibration and the core's probes ran there"
        " too"
    )


def header_lines(all_columns: Iterable["aggregate.Column"], asked: int | None) -> list[str]:
    """The line that says which columns ran elsewhere than asked, and how."""
    strays = [c for c in all_columns if c.stray]
    if not strays:
        return []
    return [
        f"{MARK} ran elsewhere than asked (CPU {0 if asked is None else asked}), as read from"
        " the threads while they measured: " + "; ".join(f"{c.title}: {c.stray}" for c in strays)
    ]


def twin_refusal(outcome: parse.Outcome, refusal_status: int | None) -> parse.Outcome:
    """A twin's refusal of the processor as the run's outcome: refused, with
    its line on standard error."""
    if (
        refusal_status is not None
        and outcome.kind == parse.Kind.FAILED
        and outcome.status == refusal_status
    ):
        last = outcome.error.strip().splitlines()[-1:] or [""]
        outcome.kind = parse.Kind.REFUSED
        outcome.message = "its measurement twin cannot run here: " + parse.quote(last[0])
    return outcome

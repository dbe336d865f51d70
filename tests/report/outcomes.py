"""Runs with figures for the report's tests, built from the deliverable's own
plan. usage: from outcomes import figures_outcome"""

from typing import Callable

import product_tables
from reporting import parse

# The plans as a report knows them once it has read a build's product table.
PLANS = product_tables.plans(parse)

# The counter rate the nanosecond figures are made with, in GHz.
COUNTER_GHZ = 2.5


def figures_outcome(
    toolchain: str,
    deliverable: str,
    run: int,
    clocks_of: Callable[[int, parse.Measurement], float],
) -> parse.Outcome:
    """A run of the deliverable that gave figures: clocks_of(index, measurement)
    clocks per element for each measurement of its plan."""
    outcome = parse.Outcome(toolchain, deliverable, run, parse.Kind.FIGURES)
    for index, m in enumerate(PLANS.of[deliverable]):
        clocks = clocks_of(index, m)
        outcome.results.append(
            parse.Result(
                toolchain,
                deliverable,
                run,
                m.label,
                m.function,
                m.group,
                clocks,
                round(clocks / COUNTER_GHZ, 6),
                m.kernel,
            )
        )
    return outcome

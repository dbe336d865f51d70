"""Runs with figures for the report's tests, built from the deliverable's own
plan. usage: from outcomes import figures_outcome"""

from typing import Callable

import product_tables
from reporting.reading import parse

# The plans as a report knows them once it has read a build's product table.
PLANS = product_tables.plans(parse)

# The counter rate the nanosecond figures are made with, in GHz.
COUNTER_GHZ = 2.5


# A twin's calls of one measurement, each over the fastest: one fast call
# among slower ones, and one slow, so that the minimum, the lower quartile
# and the spread all differ.
CALL_SHAPE = (1.00, 1.04, 1.05, 1.05, 1.06, 1.06, 1.07, 1.20)
# The performance counter's ticks per second in the records.
FREQUENCY = 10**9


def fixed_calls(clocks: float, clock: float) -> parse.Calls:
    """The record of calls whose fastest takes clocks ticks per element, by
    a clock of that many core cycles per tick before and after them."""
    # Whole ticks at or below the clocks, as the result line rounds them.
    ticks = tuple(int(clocks * share * parse.ELEMENTS) for share in CALL_SHAPE)
    return parse.Calls(ticks, tuple(round(t / COUNTER_GHZ) for t in ticks), FREQUENCY, clock, clock)


def figures_outcome(
    toolchain: str,
    deliverable: str,
    run: int,
    clocks_of: Callable[[int, parse.Measurement], float],
    clock: float | None = None,
) -> parse.Outcome:
    """A run of the deliverable that gave figures: clocks_of(index, measurement)
    clocks per element for each measurement of its plan; with clock, as its
    twin measures it, with the record of fixed_calls."""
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
                calls=fixed_calls(clocks, clock) if clock else None,
            )
        )
    return outcome

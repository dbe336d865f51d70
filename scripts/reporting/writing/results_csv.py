"""results.csv: a row per figure of every run, the placement sweep's
included, each with where and when it was measured."""

import csv
from typing import Iterator

from ..machine import binding
from ..judging.aggregate import Results, full_figures

FILE = "results.csv"
FIELDS = [
    "toolchain",
    "deliverable",
    "run",
    "label",
    "function",
    "group",
    "kernel",
    "clocks",
    "ns",
    "gate",
    "offset",
    "cpu",
    "host",
    "date",
    "commit",
    "core_cycles",
    "core_cycles_quartile",
]


def decimal(value: float | None, digits: int) -> str:
    """A figure with a fixed number of decimals, as the deliverable printed
    it: never the binary fraction's tail (1.1911779999999998)."""
    return "" if value is None else f"{value:.{digits}f}"


def rows(results: Results) -> Iterator[dict]:
    report = results.report
    context = report.context
    where = {
        "host": context.get("host") or "",
        "date": context.get("date") or "",
        "commit": context.get("commit") or "",
    }
    runs = [("", o) for o in report.outcomes] + list(report.placement_runs)
    for offset, outcome in runs:
        used = binding.ran_on(outcome)
        for result, full in zip(outcome.results, full_figures(outcome, report.run_figures)):
            yield {
                "toolchain": result.toolchain,
                "deliverable": result.deliverable,
                "run": result.run,
                "label": result.label,
                "function": result.function,
                "group": result.group,
                "kernel": result.kernel,
                "clocks": decimal(result.clocks, 2),
                "ns": decimal(result.ns, 6),
                "gate": result.gate,
                "offset": offset,
                "cpu": "" if used is None else used,
                **where,
                # As every aggregate has them: the fastest call and the calls'
                # lower quartile, by the clock around the calls.
                "core_cycles": decimal(full.cycles, 4),
                "core_cycles_quartile": decimal(full.quartile, 4),
            }


def write(path: str, results: Results) -> None:
    with open(path, "w", newline="") as target:
        writer = csv.DictWriter(target, fieldnames=FIELDS)
        writer.writeheader()
        writer.writerows(rows(results))

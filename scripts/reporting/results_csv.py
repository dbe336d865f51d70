"""results.csv: a row per figure of every run, the placement sweep's
included, each with where and when it was measured."""

import csv
from typing import Iterator

from . import cpus
from .aggregate import Results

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
    ratio = report.calibration.ratio
    runs = [("", o) for o in report.outcomes] + list(report.placement_runs)
    for offset, outcome in runs:
        used = cpus.ran_on(outcome)
        for result in outcome.results:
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
                "core_cycles": decimal(result.clocks * ratio if ratio else None, 4),
            }


def write(path: str, results: Results) -> None:
    with open(path, "w", newline="") as target:
        writer = csv.DictWriter(target, fieldnames=FIELDS)
        writer.writeheader()
        writer.writerows(rows(results))

"""The report's files from parsed results, each written by its own module
from the Results gathered once (judging/aggregate.py): report.md, loops.md,
results.csv, results.json, results.gbench.json and the chart as report.png
and report.svg."""

import contextlib
import dataclasses
import os
from collections.abc import Sequence

from ..judging import aggregate
from . import gbench, loops_md, report_md, results_csv, results_json
from . import chart as report_chart


@dataclasses.dataclass(frozen=True)
class Rendered:
    """A report written: the console's summary table, the names of the
    files, and the Results they were written from."""

    summary: str
    names: list[str]
    results: aggregate.Results


def write_report(
    folder: str, report: aggregate.Report, chart: bool = True, notes: Sequence[str] = ()
) -> Rendered:
    """Writes every file of the report into folder, with notes on how it
    was written. A chart that cannot be drawn is left out with a note, the
    rest stands."""
    results = aggregate.gather(report, notes)
    names = []
    problem = ""
    try:
        if chart:
            report_chart.draw(results, *(os.path.join(folder, name) for name in report_chart.FILES))
            names += report_chart.FILES
    except ImportError:
        problem = "no chart: matplotlib is not installed (apt-get install python3-matplotlib)"
    except (OSError, ValueError, RuntimeError) as error:
        problem = f"no chart: {error}"
    if problem:
        results = dataclasses.replace(results, notes=[*results.notes, problem])
    if not names:
        # The PNG may be written already when the SVG fails or is interrupted.
        for name in report_chart.FILES:
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(folder, name))
    report_md.write(os.path.join(folder, report_md.FILE), results, chart=bool(names))
    for exporter in (loops_md, results_csv, results_json, gbench):
        exporter.write(os.path.join(folder, exporter.FILE), results)
    return Rendered(
        report_md.console_summary(results),
        [report_md.FILE, loops_md.FILE, results_csv.FILE, results_json.FILE]
        + names
        + [gbench.FILE],
        results,
    )

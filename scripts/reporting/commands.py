"""scripts/report's commands: run and report measure and write the report,
compare prints the comparison of two saved runs, merge writes several side
by side. main() is where every failure becomes one line and an exit status:
a ReportError's, or that of an interruption."""

import argparse
import dataclasses
import os
import signal
import sys
from collections.abc import Sequence
from types import FrameType

from .judging import aggregate, compare, generators
from . import building, options as command_options
from .writing import folder, markdown, render, results_json
from .results import loading, records
from .machine import check
from .reading import parse
from .console import say, say_error, wrapped
from .errors import INTERRUPTED, REGRESSION, ReportError, Stopped
from .measuring import measure

KEPT = "the old report is left as it was"


def main(argv: Sequence[str]) -> int:
    """Runs the command of argv; its exit status."""
    sys.stdout.reconfigure(errors="replace")  # type: ignore[attr-defined]
    try:
        return run_command(command_options.parse_command(argv))
    except ReportError as error:
        refusal = f"{command_options.program(argv)}: {error}"
        status = error.status
    except KeyboardInterrupt:
        refusal, status = f"{command_options.program(argv)}: interrupted", INTERRUPTED
    say_error(refusal)
    return status


def run_command(options: argparse.Namespace) -> int:
    if getattr(options, "check", False):
        return check_machine(options.cpu or 0)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    if options.command == "compare":
        return compare_files(options)
    if options.command == "merge":
        return merge_files(options)
    return report(options)


def interrupted(number: int, _frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def check_machine(cpu: int) -> int:
    for line in check.text_lines(cpu, check.check(cpu)):
        say(line)
    return 0


def load_all(paths: Sequence[str]) -> list[records.Results]:
    return [loading.load(path) for path in paths]


def show_comparison(
    base: records.Results,
    new: records.Results,
    base_name: str,
    new_name: str,
    fail_above: float | None,
    plans: parse.Plans = parse.NO_PLANS,
) -> int:
    """Prints the comparison, in the order of the plans where the builds
    were read; the exit status that --fail-above asks for."""
    rows, facts = compare.compare(base, new, plans)
    say(compare.compare_text(rows, facts, base_name, new_name))
    if fail_above is None:
        return 0
    slower = compare.slower_than(rows, fail_above)
    for row, verdict, _, _ in compare.judged(slower):
        toolchain, deliverable, label = row.key
        say(
            markdown.escape(
                f"slower by {(verdict.ratio - 1) * 100:.1f}%: {toolchain} {deliverable}"
                f" {parse.short_label(label)}"
            )
        )
    return REGRESSION if slower else 0


def compare_files(options: argparse.Namespace) -> int:
    base, new = load_all([options.base, options.new])
    return show_comparison(base, new, options.base, options.new, options.fail_above)


def merge_files(options: argparse.Namespace) -> int:
    documents = load_all(options.files)
    try:
        with folder.Folder(options.out) as out:
            with open(out.file("merged.md"), "w") as target:
                target.write(compare.merge_text(documents, options.files))
            out.commit(["merged.md"])
    except folder.FolderError as error:
        raise ReportError(f"cannot write the report: {error}", error.status) from None
    except OSError as error:
        raise ReportError(
            f"cannot write the report into {options.out}: {error.strerror or error}"
        ) from None
    say(f"The results side by side lie in {os.path.join(out.path, 'merged.md')}")
    return 0


def report(options: argparse.Namespace) -> int:
    """Measures, writes the report and tells where it lies."""
    # An unusable base fails before anything runs.
    base = load_all([options.compare] if options.compare else [])
    try:
        with folder.Folder(options.out) as out:
            written = measure_and_write(options, out)
    except folder.FolderError as error:
        raise ReportError(f"cannot write the report: {error}", error.status) from None
    except OSError as error:
        raise ReportError(
            f"cannot write the report into {options.out}: {error.strerror or error}"
            f" (the old report, if any, is left as it was)"
        ) from None
    except Stopped as reason:
        raise ReportError(f"stopped: {reason}, before the report was complete; {KEPT}") from None
    except KeyboardInterrupt:
        raise ReportError(f"interrupted before the report was complete; {KEPT}", INTERRUPTED)
    return tell(options, written, base)


@dataclasses.dataclass
class Written:
    """A report written: what it holds, and the folder it was placed in;
    kept says where the complete report it did not replace lies."""

    results: aggregate.Results
    failures: int
    stop: BaseException | None
    table: str
    names: list[str]
    placed: str
    kept: str


def measure_and_write(options: argparse.Namespace, out: folder.Folder) -> Written:
    toolchains, skipped = building.choose_toolchains(options)
    # A version that cannot be ordered ends the report before anything runs.
    generators.families(toolchains)
    notes = [f"{toolchain} skipped: {reason}" for toolchain, reason in skipped.items()]
    for note in notes:
        say(note)
    if not toolchains:
        raise ReportError("no toolchain can be built on this machine: " + "; ".join(notes))
    report, failures, stop = measure(options, out, toolchains, notes)
    try:
        rendered = render.write_report(out.staging, report)
    except KeyboardInterrupt as reason:
        stop = stop or reason
        rendered = render.write_report(
            out.staging,
            report,
            chart=False,
            notes=["interrupted while the report was written: no chart"],
        )
    names = rendered.names + [
        n for n in folder.report_files() if n.startswith("build-") and os.path.exists(out.file(n))
    ]
    placed = out.commit(complete=not stop and not failures)
    kept = f" (the complete report in {out.path} is left as it was)" if placed != out.path else ""
    return Written(rendered.results, failures, stop, rendered.summary, names, placed, kept)


def tell(options: argparse.Namespace, written: Written, base: list[records.Results]) -> int:
    """Prints the summary, the notes, the warnings and the failures, and the
    comparison with --compare; the exit status."""
    report_path = os.path.join(written.placed, "report.md")
    try:
        if written.stop:
            raise ReportError(
                f"stopped: {str(written.stop) or 'interrupted'}; the report of what was measured"
                f" lies in {report_path}{written.kept}"
            )
        show_summary(written)
        status = 0
        if base:
            say()
            status = show_comparison(
                base[0],
                results_json.model(written.results),
                options.compare,
                "this run",
                options.fail_above,
                written.results.report.plans,
            )
        if written.kept:
            say(wrapped(f"This run's report is incomplete{written.kept}."))
        say(f"The report lies in {report_path}")
        say(wrapped(f"  with {', '.join(n for n in written.names if n != 'report.md')}", "       "))
    except Stopped as stop:
        raise ReportError(f"{stop}; the report lies in {report_path}") from None
    if written.failures:
        raise ReportError(
            f"{written.failures} failure{'s' if written.failures > 1 else ''}: see above and the"
            " report's Failures"
        )
    return status


def show_summary(written: Written) -> None:
    say()
    say("Summary: each deliverable against the one it differs from in one setting, per measurement")
    say(written.table)
    for note in written.results.notes:
        say(wrapped(f"note: {note}"))
    for warning in written.results.warnings:
        say(wrapped(f"warning: {warning}"))
    for outcome in written.results.report.outcomes:
        if outcome.kind == parse.Kind.FAILED:
            say(wrapped(f"failed: {outcome.message}"))

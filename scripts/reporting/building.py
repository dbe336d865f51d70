"""Which toolchains a report measures, and for the run command their builds:
the packages each needs, then configuring and building what the report runs
of it, its output into a log in the report's folder."""

import argparse
import os

from .reading import parse
from .runs import run, toolchains as toolchain_table, twins
from .errors import USAGE, ReportError
from .options import ROOT

BUILD_TIMEOUT_SECONDS = 3600.0


def choose_toolchains(options: argparse.Namespace) -> tuple[list[str], dict[str, str]]:
    """The toolchains to report on, and those left out with the reason."""
    try:
        toolchain_table.table()
    except toolchain_table.ToolchainTableError as error:
        raise ReportError(f"the toolchain table: {error}", USAGE) from None
    every = toolchain_table.names() if options.every_toolchain else toolchain_table.defaults()
    if options.command == "run":
        return buildable_toolchains(options.toolchains, every)
    return built_toolchains(options.toolchains, every, options.builds)


def buildable_toolchains(
    named: list[str] | None, every: list[str]
) -> tuple[list[str], dict[str, str]]:
    chosen = named or every
    # Only what was named is demanded; the rest is installed where it can
    # be, or skipped.
    run_deps(["base", *(named or [])], demanded=True)
    for part in ([] if named else chosen) + ["report"]:
        run_deps([part], demanded=False)
    found, skipped = run.machine_toolchains(chosen)
    missing = [t for t in chosen if t not in found]
    if named and missing:
        raise ReportError("; ".join(f"{t}: {skipped[t]}" for t in missing))
    return [t for t in chosen if t in found], {t: skipped[t] for t in missing}


def built_toolchains(
    named: list[str] | None, every: list[str], builds: str
) -> tuple[list[str], dict[str, str]]:
    if named:
        return named, {}
    found = [t for t in every if os.path.isdir(os.path.join(builds, t))]
    skipped = {t: f"not built (no {os.path.join(builds, t)})" for t in every if t not in found}
    if not found:
        raise ReportError(
            f"nothing is built in {builds}: build a preset first (cmake --preset gcc &&"
            " cmake --build --preset gcc), or use scripts/run"
        )
    return found, skipped


def run_deps(parts: list[str], demanded: bool) -> None:
    done = run.run_program([os.path.join(ROOT, "scripts", "deps"), *parts], BUILD_TIMEOUT_SECONDS)
    if demanded and done.status != 0:
        raise ReportError(
            "the packages it needs are missing: " + " ".join((done.error or done.problem).split())
        )


def targets(toolchain: str, deliverables: list[str], placements: bool) -> list[str]:
    """What the report runs of one toolchain's build, once it is configured:
    the deliverables, which it checks, and their twins, which measure, named
    by the product table that configuring wrote."""
    # Calibration and the core probes run natively, from a build without a runner.
    native = not run.runner(toolchain)
    found = list(deliverables) + (["calibrate", "core-probes"] if native else [])
    found += twins.target_names(os.path.join(ROOT, "build", toolchain), deliverables)
    return found + (["placements"] if placements else [])


def build(
    toolchain: str,
    deliverables: list[str],
    jobs: int | None,
    log_path: str,
    placements: bool = False,
) -> str:
    """Configures and builds what the report needs of one toolchain, its
    output into log_path; "" or why it failed."""
    with open(log_path, "w") as log:

        def step(command: list[str]) -> str:
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            done = run.run_program(
                command,
                BUILD_TIMEOUT_SECONDS,
                lambda line, _: log.write(line + "\n"),
                cwd=ROOT,
                keep=None,
            )
            log.write(done.error)
            if done.problem or done.status != 0:
                return f"`{' '.join(command)}` {done.problem or parse.describe_status(done.status)}"
            return ""

        problem = step(["cmake", "--preset", toolchain])
        if problem:
            return problem
        try:
            wanted = targets(toolchain, deliverables, placements)
        except parse.ProductTableError as error:
            return str(error)
        return step(
            ["cmake", "--build", "--preset", toolchain, "--target", *wanted]
            + (["-j", str(jobs)] if jobs else [])
        )

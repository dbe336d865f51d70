"""Running the deliverables one after another, as a user would, with a
progress line for each and its result lines as they arrive."""

import os
import shutil
import subprocess
import tempfile

from . import parse

TOOLCHAINS = ["gcc", "clang", "mingw"]
# What a machine needs to build and run each toolchain's deliverables.
TOOLS = {
    "gcc": ["g++-12"],
    "clang": ["clang++-19", "ld.lld-19"],
    "mingw": ["x86_64-w64-mingw32-g++-posix", "wine"],
}
# Wine's own diagnostics off; console programs need neither Mono nor Gecko.
WINE = ["env", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "wine"]


def machine_toolchains():
    return [toolchain for toolchain in TOOLCHAINS if all(shutil.which(tool) for tool in TOOLS[toolchain])]


def executable(bin_dir, toolchain, deliverable):
    return os.path.join(bin_dir, deliverable + (".exe" if toolchain == "mingw" else ""))


def run_program(command, on_line=lambda line: None):
    """(status, standard output, standard error) of a program, handing each
    line of its output to on_line as it arrives. Windows line ends are read
    as plain ones."""
    lines = []
    with tempfile.TemporaryFile() as errors:
        with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors) as process:
            for raw in process.stdout:
                line = raw.decode(errors="replace").replace("\r\n", "\n")
                lines.append(line)
                on_line(line)
        status = process.returncode
        errors.seek(0)
        error_text = errors.read().decode(errors="replace")
    return status, "".join(lines), error_text


def run_deliverable(toolchain, deliverable, run, path, runner=(), on_line=lambda line: None):
    if not os.path.exists(path):
        return parse.Outcome(toolchain, deliverable, run, "failed", f"{path} is missing: the {toolchain} build"
                             f" is not there (cmake --preset {toolchain} && cmake --build --preset {toolchain})")
    status, output, error_text = run_program([*runner, path], on_line)
    outcome = parse.parse_run(toolchain, deliverable, run, status, output)
    if outcome.kind == "failed" and error_text.strip():
        outcome.message += "; its last error line: " + error_text.strip().splitlines()[-1]
    return outcome


def run_all(jobs, repeat, progress):
    """Outcomes of every (toolchain, deliverable, path, runner) job, each run
    repeat times; progress gets the lines to show."""
    outcomes = []
    total = len(jobs) * repeat
    for run in range(1, repeat + 1):
        for toolchain, deliverable, path, runner in jobs:
            step = len(outcomes) + 1
            again = f" (run {run} of {repeat})" if repeat > 1 else ""
            progress(f"[{step:{len(str(total))}}/{total}] {toolchain} {deliverable}{again}")

            def show(line):
                if parse.RESULT_LINE.fullmatch(line.rstrip("\n")):
                    progress("    " + line.rstrip("\n"))

            outcome = run_deliverable(toolchain, deliverable, run, path, runner, show)
            if outcome.kind != "figures":
                progress("    " + outcome.message)
            outcomes.append(outcome)
    return outcomes

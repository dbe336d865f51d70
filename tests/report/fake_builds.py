"""Fake builds for the tests of scripts/report: a gcc build whose
deliverables print their plans' lines at once (the two gated ones refuse;
tavik stays until its run has read them, so that its binding can be read),
with its product table and a calibration that answers at once, so that the
report's own limits decide how long a case takes; and the command that
reports on them.
usage: CPU0_LOCK = fake_builds.private_cpu0_lock(); fake_builds.good_build(bin_dir)"""

import os
import subprocess
import tempfile
import time
import unittest

import product_tables
from as_read import joined
from reporting.machine import lock
from reporting.reading import parse

PLANS = product_tables.plans(parse)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

REPORT = os.path.join(ROOT, "scripts", "report")
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
FILES = ["report.md", "loops.md", "results.csv", "results.json", "results.gbench.json"]
# tavik's figures: they must survive whatever goes wrong after it.
TAVIK_CLOCKS = ["0.71", "0.72", "0.73", "0.74"]
CALIBRATION = """round 1: 1.2500 core cycles per tick, counter 2400.00 MHz
round 2: 1.2500 core cycles per tick, counter 2400.00 MHz
round 3: 1.2500 core cycles per tick, counter 2400.00 MHz
ratio: 1.2500 (median of 3 rounds; min 1.2500, max 1.2500, spread 0.00%)
counter rate: 2400.00 MHz
"""


def plan_output(deliverable, clocks=None):
    lines = [parse.WARMUP_MESSAGE, parse.START_MESSAGE]
    for index, measurement in enumerate(PLANS.of[deliverable]):
        figure = clocks[index] if clocks else f"1.{index:02}"
        lines.append(f"{measurement.label} {figure} Clocks 0.400000 ns")
    return "".join(line + "\n" for line in lines)


def script(body):
    return '#!/bin/sh\necho "$0" >> "$(dirname "$0")/../../ran.log"\n' + body + "\n"


def printing(text, status=0):
    return script(f"cat <<'EOF'\n{text}EOF\nexit {status}")


# Waits until the reader of standard output, a pipe, has read all of it.
UNTIL_READ = (
    "/usr/bin/python3 -c 'import fcntl, struct, termios, time\n"
    'while struct.unpack("i", fcntl.ioctl(1, termios.FIONREAD, bytes(4)))[0]:\n'
    "    time.sleep(0.01)'"
)


def printing_while_watched(text):
    """printing, by a program that stays until the run has had its first
    result line and read on after it: the run reads the program's binding
    from /proc on that line, which it cannot once the program has ended,
    and it reads on only once it has."""
    lines = text.splitlines(keepends=True)
    first = next(n for n, line in enumerate(lines) if parse.RESULT_LINE.fullmatch(line.rstrip()))
    head, rest = "".join(lines[: first + 1]), "".join(lines[first + 1 :])
    return script(f"cat <<'EOF'\n{head}EOF\n{UNTIL_READ}\ncat <<'EOF'\n{rest}EOF\n{UNTIL_READ}")


REFUSAL = "\nFatal Error: This program was not built to run in your system.\nPlease verify AVX.\n\n"


def good_build(bin_dir):
    """A gcc build whose six deliverables give their plans' figures (the two
    gated ones refuse), with its product table, and whose calibration answers
    at once."""
    os.makedirs(bin_dir)
    programs = {d: printing(plan_output(d)) for d in parse.deliverables()}
    programs["tavik"] = printing_while_watched(plan_output("tavik", TAVIK_CLOCKS))
    programs["tavik-ext-sse42"] = programs["tavik-ext-avx"] = printing(REFUSAL, 1)
    # It names the CPU that --cpu asks for, as the real one does.
    programs["calibrate"] = (
        "#!/bin/sh\ncpu=0\n"
        'while [ $# -gt 0 ]; do [ "$1" = --cpu ] && cpu=$2; shift; done\n'
        'echo "calibration on CPU $cpu: chains of 2000000 dependent additions,'
        ' best of 20 trials, 3 rounds"\n'
        f"cat <<'EOF'\n{CALIBRATION}EOF\n"
    )
    for name, text in programs.items():
        write_program(os.path.join(bin_dir, name), text)
    product_tables.write_build_table(os.path.dirname(bin_dir), parse.source_catalogue().products)


def write_program(path, text, mode=0o755):
    with open(path, "w") as target:
        target.write(text)
    os.chmod(path, mode)


def replace(path, how):
    if os.path.isdir(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.remove(path)
    how(path)


def empty(path):
    open(path, "w").close()
    os.chmod(path, 0o755)


def moved_out(path, elsewhere):
    """Moves the file or folder at path out of its build folder, to
    elsewhere, and leaves a link to it in its place."""
    os.rename(path, elsewhere)
    os.symlink(os.path.abspath(elsewhere), path)


def report_command(builds, out, *options):
    return [
        "/usr/bin/python3",
        REPORT,
        "--toolchains",
        "gcc",
        "--builds",
        builds,
        "--out",
        out,
        *options,
    ]


def run_report(builds, out, *options, timeout=120):
    began = time.monotonic()
    done = subprocess.run(
        report_command(builds, out, *options),
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=timeout,
    )
    return done, time.monotonic() - began


def read(path):
    """A file's text; a markdown file as a reader sees it (as_read)."""
    with open(path, errors="replace") as source:
        text = source.read()
    return joined(text) if path.endswith(".md") else text


def wait_for(process, text):
    for line in process.stdout:
        if text in line:
            return
    raise AssertionError(f"no line with {text!r}")


def private_cpu0_lock():
    """The fakes never run on CPU 0: the reports that run them take a CPU 0
    lock of these tests' own, which no other suite holds."""
    lock_file = tempfile.NamedTemporaryFile(prefix="tavik-test-cpu0-", suffix=".lock")
    os.environ[lock.LOCK_VARIABLE] = lock_file.name
    return lock_file


class FakeBuildCase(unittest.TestCase):
    """A fresh fake gcc build in builds/ of a folder of the test's own; ran
    lists the deliverables that ran."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.builds = os.path.join(self.folder.name, "builds")
        good_build(os.path.join(self.builds, "gcc", "bin"))
        self.ran = os.path.join(self.builds, "ran.log")

    def tearDown(self):
        self.folder.cleanup()

    wait_for = staticmethod(wait_for)

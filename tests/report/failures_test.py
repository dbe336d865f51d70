"""usage: failures_test.py

scripts/report on fake builds whose deliverables go wrong in the ways a real
run can: a damaged executable, one that hangs, one that floods its output,
one without a gate that ends with status 1, output that is not UTF-8; and on
report folders it cannot use. For each: the exit status, the reason shown,
and that the figures measured before the failure stand in a complete report.
The fakes print a plan's lines at once, so the report's own limits decide
how long a case takes."""

import concurrent.futures
import fcntl
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import product_tables
from reporting import cpu0, folder, parse, run

product_tables.use_plans(parse)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

REPORT = os.path.join(ROOT, "scripts", "report")
# The fakes never run on CPU 0: the reports that run them take a CPU 0 lock of
# these tests' own, which no other suite holds.
CPU0_LOCK = tempfile.NamedTemporaryFile(prefix="tavik-test-cpu0-", suffix=".lock")
os.environ[cpu0.LOCK_VARIABLE] = CPU0_LOCK.name
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
FILES = ["report.md", "loops.md", "results.csv", "results.json", "results.gbench.json"]
# tavik's figures: they must survive whatever goes wrong after it.
TAVIK_CLOCKS = ["0.71", "0.72", "0.73", "0.74"]
CALIBRATION = (
    "calibration on CPU 0: chains of 2000000 dependent additions, best of 20 trials, 3 rounds\n"
)
CALIBRATION += """round 1: 1.2500 core cycles per tick, counter 2400.00 MHz
round 2: 1.2500 core cycles per tick, counter 2400.00 MHz
round 3: 1.2500 core cycles per tick, counter 2400.00 MHz
ratio: 1.2500 (median of 3 rounds; min 1.2500, max 1.2500, spread 0.00%)
counter rate: 2400.00 MHz
"""


def plan_output(deliverable, clocks=None):
    lines = [parse.WARMUP_MESSAGE, parse.START_MESSAGE]
    for index, measurement in enumerate(parse.PLAN_OF[deliverable]):
        figure = clocks[index] if clocks else f"1.{index:02}"
        lines.append(f"{measurement.label} {figure} Clocks 0.400000 ns")
    return "".join(line + "\n" for line in lines)


def script(body):
    return '#!/bin/sh\necho "$0" >> "$(dirname "$0")/../../ran.log"\n' + body + "\n"


def printing(text, status=0):
    return script(f"cat <<'EOF'\n{text}EOF\nexit {status}")


REFUSAL = "\nFatal Error: This program was not built to run in your system.\nPlease verify AVX.\n\n"
# As a message library may give it: message 47 over two lines.
LOCALISED_REFUSAL = (
    "\nSchwerer Fehler: nicht fuer diesen Prozessor.\nErlaubt sind: Intel(R) Prozessoren\n"
    "mit SSE4.2 und POPCNT.\n\n"
)


def good_build(bin_dir):
    """A gcc build whose six deliverables give their plans' figures (the two
    gated ones refuse), with its product table, and whose calibration answers
    at once."""
    os.makedirs(bin_dir)
    programs = {d: printing(plan_output(d)) for d in parse.DELIVERABLES}
    programs["tavik"] = printing(plan_output("tavik", TAVIK_CLOCKS))
    programs["tavik-ext-sse42"] = programs["tavik-ext-avx"] = printing(REFUSAL, 1)
    programs["calibrate"] = f"#!/bin/sh\ncat <<'EOF'\n{CALIBRATION}EOF\n"
    for name, text in programs.items():
        write_program(os.path.join(bin_dir, name), text)
    product_tables.write_build_table(os.path.dirname(bin_dir), parse.SOURCE_PRODUCTS)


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


def link_outside(path):
    write_program(path, printing(plan_output(os.path.basename(path))))
    # From the case's bin/ folder to the case's own folder.
    moved_out(path, os.path.join(os.path.dirname(path), "..", "..", "..", "elsewhere"))


# name, deliverable replaced, how, extra options, status, reason shown (console and report.md)
BROKEN = [
    ("a 0-byte executable", "tavik-dyn", empty, [], 1, "tavik-dyn is empty (0 bytes)"),
    ("a directory", "tavik-dyn", os.mkdir, [], 1, "tavik-dyn is not a regular file (a directory)"),
    (
        "not executable",
        "tavik-dyn",
        lambda p: write_program(p, printing(plan_output("tavik-dyn")), 0o644),
        [],
        1,
        "tavik-dyn is not executable",
    ),
    ("a pipe", "tavik-dyn", os.mkfifo, [], 1, "tavik-dyn is not a regular file"),
    (
        "missing",
        "tavik-dyn",
        lambda p: None,
        [],
        1,
        "tavik-dyn is missing: the gcc build is not there",
    ),
    (
        "a link to a program outside the build",
        "tavik-dyn",
        link_outside,
        [],
        1,
        "tavik-dyn leads outside its build folder",
    ),
    (
        "a hang",
        "tavik-dyn",
        lambda p: write_program(p, script("exec sleep 600")),
        ["--timeout", "2"],
        1,
        "gcc tavik-dyn did not end within 2 s and was stopped",
    ),
    (
        "a hang that forks",
        "tavik-dyn",
        lambda p: write_program(p, script("sleep 600 & wait")),
        ["--timeout", "2"],
        1,
        "gcc tavik-dyn did not end within 2 s and was stopped",
    ),
    (
        "a 200 MB line",
        "tavik-dyn",
        lambda p: write_program(p, script("head -c 200000000 /dev/zero | tr '\\0' x")),
        [],
        1,
        "gcc tavik-dyn printed more than 1 MiB and was stopped",
    ),
    (
        "a huge line within the limit",
        "tavik-dyn",
        lambda p: write_program(
            p,
            script(
                f"printf '%s\\n' '{parse.WARMUP_MESSAGE}' '{parse.START_MESSAGE}';"
                " head -c 900000 /dev/zero | tr '\\0' x; echo"
            ),
        ),
        [],
        1,
        "line 3 is not a result line: 'xxxxxxxx",
    ),
    (
        "ungated, status 1 with refusal-like lines",
        "tavik-ext",
        lambda p: write_program(p, printing(REFUSAL, 1)),
        [],
        1,
        "gcc tavik-ext ended with exit status 1, although it has no processor gate",
    ),
    (
        "output that is not UTF-8",
        "tavik-dyn",
        lambda p: write_program(
            p,
            script(
                f"printf '%s\\n%s\\n\\377\\376 bad\\n' '{parse.WARMUP_MESSAGE}'"
                f" '{parse.START_MESSAGE}'"
            ),
        ),
        [],
        1,
        "line 3 is not a result line: '\ufffd\ufffd bad'",
    ),
    (
        "a crash",
        "tavik-dyn",
        lambda p: write_program(p, script("kill -SEGV $$")),
        [],
        1,
        "gcc tavik-dyn crashed (SIGSEGV)",
    ),
    (
        "the product table damaged during the runs",
        "tavik-dyn",
        lambda p: write_program(
            p,
            script(
                f'echo \'{{\' > "$(dirname "$0")/../{parse.PRODUCT_TABLE}"\n'
                f"cat <<'EOF'\n{plan_output('tavik-dyn')}EOF"
            ),
        ),
        [],
        0,
        "refused by the processor gate: Fatal Error",
    ),
    (
        "a localised refusal whose texts span lines",
        "tavik-ext-sse42",
        lambda p: write_program(p, printing(LOCALISED_REFUSAL, 1)),
        [],
        0,
        "refused by the processor gate: Schwerer Fehler: nicht fuer diesen Prozessor."
        " Erlaubt sind: Intel(R) Prozessoren mit SSE4.2 und POPCNT.",
    ),
    (
        "a gated run that ends with status 1 after its warm-up",
        "tavik-ext-sse42",
        lambda p: write_program(p, printing(f"\n{parse.WARMUP_MESSAGE}\nFatal Error\n\n", 1)),
        [],
        1,
        "gcc tavik-ext-sse42 ended with exit status 1 without the processor gate's refusal",
    ),
    (
        "a gated refusal is no failure",
        None,
        None,
        [],
        0,
        "refused by the processor gate: Fatal Error",
    ),
]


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
    with open(path, errors="replace") as source:
        return source.read()


class Failures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.results = {}

        def one(case):
            name, deliverable, how, options, _, _ = case
            base = os.path.join(cls.folder.name, str(BROKEN.index(case)))
            good_build(os.path.join(base, "builds", "gcc", "bin"))
            if deliverable:
                replace(os.path.join(base, "builds", "gcc", "bin", deliverable), how)
            out = os.path.join(base, "report")
            return name, (run_report(os.path.join(base, "builds"), out, *options), out)

        with concurrent.futures.ThreadPoolExecutor(len(BROKEN)) as pool:
            cls.results = dict(pool.map(one, BROKEN))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_each_failure_is_named_and_the_rest_stands(self):
        for name, deliverable, _, _, status, reason in BROKEN:
            with self.subTest(name):
                (done, seconds), out = self.results[name]
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertIn(reason, done.stdout)
                report = read(os.path.join(out, "report.md"))
                if status:
                    self.assertIn(reason, report)
                    failed = [
                        line for line in done.stdout.splitlines() if line.startswith("failed: ")
                    ]
                    self.assertEqual(len(failed), 1, done.stdout)
                    self.assertIn(reason, failed[0])
                    self.assertRegex(done.stderr.strip(), r"^scripts/report: 1 failure: ")
                else:
                    self.assertIn(parse.REFUSED, report)
                    self.assertEqual(done.stderr, "")
                # tavik ran first: its figures are in the tables and the CSV.
                tavik_row = next(
                    line for line in report.splitlines() if line.startswith("| _abs64 Unroll: def")
                )
                self.assertIn("0.71", tavik_row)
                self.assertIn(
                    ",tavik,1,_abs64 Unroll: default   :,_abs64,default,sum_abs64,0.71,",
                    read(os.path.join(out, "results.csv")),
                )
                for file in FILES:
                    self.assertGreater(os.path.getsize(os.path.join(out, file)), 0, file)
                self.assertEqual(glob.glob(os.path.join(out, folder.STAGING_PREFIX + "*")), [])
                # What is quoted of bad output stays short.
                self.assertLess(os.path.getsize(os.path.join(out, "report.md")), 100000)
                self.assertLess(max(len(line) for line in done.stdout.splitlines()), 1000)

    def test_a_hang_is_stopped_at_its_time_limit(self):
        for name in ("a hang", "a hang that forks"):
            with self.subTest(name):
                (_, seconds), _ = self.results[name]
                self.assertLess(seconds, 60)


def twins_elsewhere(build):
    os.mkdir(os.path.join(build, "measure"))
    write_program(
        os.path.join(build, "measure", "twin-ext-sse42"), printing(plan_output("tavik-ext-sse42"))
    )
    moved_out(os.path.join(build, "measure"), os.path.join(build, "..", "..", "measure"))


def linked_within(build):
    os.mkdir(os.path.join(build, "other"))
    os.rename(os.path.join(build, "bin", "tavik-dyn"), os.path.join(build, "other", "tavik-dyn"))
    os.symlink("../other/tavik-dyn", os.path.join(build, "bin", "tavik-dyn"))


# name, how the gcc build is changed, status, what each failure shown says
LINKS = [
    (
        "bin/ a link to another folder",
        lambda build: moved_out(os.path.join(build, "bin"), os.path.join(build, "..", "..", "bin")),
        1,
        [[f"bin/{d} leads outside its build folder"] for d in parse.DELIVERABLES],
    ),
    (
        "measure/ a link to another folder",
        twins_elsewhere,
        1,
        [["the measurement twin: ", "measure/twin-ext-sse42 leads outside its build folder"]],
    ),
    ("a link within the build folder", linked_within, 0, []),
]


class Links(unittest.TestCase):
    """An executable is run only where its real path lies in its build folder."""

    def test_only_what_lies_in_the_build_folder_runs(self):
        with tempfile.TemporaryDirectory() as folder:

            def one(case):
                name, change, _, _ = case
                base = os.path.join(folder, str(LINKS.index(case)))
                good_build(os.path.join(base, "builds", "gcc", "bin"))
                change(os.path.join(base, "builds", "gcc"))
                done, _ = run_report(os.path.join(base, "builds"), os.path.join(base, "report"))
                return name, done

            with concurrent.futures.ThreadPoolExecutor(len(LINKS)) as pool:
                results = dict(pool.map(one, LINKS))
        for name, _, status, failures in LINKS:
            with self.subTest(name):
                done = results[name]
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                # The calibration program lies in bin/ as well.
                calibrated = "no calibration program" not in done.stdout
                self.assertEqual(calibrated, name != "bin/ a link to another folder", done.stdout)
                # The console wraps long lines.
                failed = " ".join(done.stdout.split()).split(" failed: ")[1:]
                self.assertEqual(len(failed), len(failures), done.stdout)
                for line, texts in zip(failed, failures):
                    for text in texts:
                        self.assertIn(text, line)


class Folders(unittest.TestCase):
    """A report folder that cannot be used is refused before anything runs."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.builds = os.path.join(self.folder.name, "builds")
        good_build(os.path.join(self.builds, "gcc", "bin"))
        self.ran = os.path.join(self.builds, "ran.log")

    def tearDown(self):
        self.folder.cleanup()

    def test_bad_out_fails_at_once(self):
        a_file = os.path.join(self.folder.name, "a-file")
        open(a_file, "w").close()
        locked = os.path.join(self.folder.name, "locked")
        os.mkdir(locked)
        unwritable = os.path.join(self.folder.name, "unwritable")
        os.mkdir(unwritable, 0o555)
        cases = [
            ("at a file", a_file, f"{a_file} is a file, not a folder"),
            ("under a file", os.path.join(a_file, "report"), "lies under a file, not in a folder"),
            ("in /proc", "/proc/tavik-report", "/proc/tavik-report: cannot write into it"),
            ("/proc itself", "/proc", "/proc: cannot write into it"),
            (
                "an unwritable folder",
                os.path.join(unwritable, "report"),
                "cannot write into it (Permission denied)",
            ),
            ("a second run on the same folder", locked, "another report is being written into"),
        ]
        lock = os.open(os.path.join(locked, folder.LOCK_NAME), os.O_RDWR | os.O_CREAT)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            for name, out, reason in cases:
                with self.subTest(name):
                    command = report_command(self.builds, out)
                    if name == "an unwritable folder" and os.geteuid() == 0:
                        # root writes anywhere; the case is a user's.
                        command = AS_NOBODY + command
                        if subprocess.run(AS_NOBODY + ["test", "-r", REPORT]).returncode != 0:
                            self.skipTest(f"the user nobody cannot read {REPORT}")
                    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertFalse(os.path.exists(self.ran), "a deliverable ran")
        finally:
            os.close(lock)

    def test_an_empty_build_folder_is_a_failure(self):
        empty = os.path.join(self.folder.name, "empty")
        os.mkdir(empty)
        done, _ = run_report(empty, os.path.join(self.folder.name, "report"))
        self.assertEqual(done.returncode, 1, done.stderr)
        failed = [line for line in done.stdout.splitlines() if line.startswith("failed: ")]
        self.assertEqual(len(failed), 6, done.stdout)
        self.assertTrue(
            all("is missing: the gcc build is not there" in line for line in failed), failed
        )
        self.assertEqual(
            done.stderr.strip(), "scripts/report: 6 failures: see above and the report's Failures"
        )
        done = subprocess.run(
            [
                "/usr/bin/python3",
                REPORT,
                "--builds",
                empty,
                "--out",
                os.path.join(self.folder.name, "report"),
            ],
            capture_output=True,
            text=True,
        )
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"nothing is built in {empty}", done.stderr)

    def test_bad_options_fail_at_once(self):
        for options, reason in [
            (["--repeat", "0"], "--repeat: a number of at least 1, not '0'"),
            (["--timeout", "x"], "--timeout: a number of at least 1, not 'x'"),
            (["--deliverables", "tavik,nothing"], "the deliverables are tavik,"),
            (["--toolchains", "icc"], "the toolchains are gcc,clang,mingw"),
            (["--frobnicate"], "unrecognized arguments: --frobnicate"),
        ]:
            with self.subTest(options[0]):
                done = subprocess.run(
                    [
                        "/usr/bin/python3",
                        REPORT,
                        "--builds",
                        self.builds,
                        "--out",
                        os.path.join(self.folder.name, "report"),
                        *options,
                    ],
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(self.ran))
                self.assertFalse(os.path.exists(os.path.join(self.folder.name, "report")))

    def test_an_old_report_is_replaced_whole_or_not_at_all(self):
        out = os.path.join(self.folder.name, "report")
        os.mkdir(out)
        for name in ["report.md", "report.png", "other.txt"]:
            with open(os.path.join(out, name), "w") as old:
                old.write("old")
        # A run that is interrupted before it measured anything leaves the
        # old report as it was.
        replace(
            os.path.join(self.builds, "gcc", "bin", "calibrate"),
            lambda p: write_program(p, "#!/bin/sh\nexec sleep 600\n"),
        )
        process = subprocess.Popen(
            report_command(self.builds, out),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.wait_for(process, "calibrating")
        second, _ = run_report(self.builds, out)
        self.assertEqual(second.returncode, 2, second.stdout + second.stderr)
        self.assertIn(f"another report is being written into {out}", second.stderr)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130)
        self.assertIn("the old report is left as it was", errors)
        self.assertNotIn("Traceback", errors)
        self.assertEqual(
            sorted(os.listdir(out)),
            sorted(["report.md", "report.png", "other.txt", folder.LOCK_NAME]),
        )
        self.assertEqual(read(os.path.join(out, "report.md")), "old")

    def test_a_set_replaces_every_file_of_the_old_one(self):
        out = os.path.join(self.folder.name, "report")
        os.mkdir(out)
        for name in ["report.md", "report.png", "report.svg", "build-mingw.log"]:
            with open(os.path.join(out, name), "w") as old:
                old.write("old")
        # A set without the chart: matplotlib cannot be imported.
        hidden = os.path.join(self.folder.name, "hidden", "matplotlib")
        os.makedirs(hidden)
        with open(os.path.join(hidden, "__init__.py"), "w") as module:
            module.write("raise ImportError('hidden')\n")
        done = subprocess.run(
            report_command(self.builds, out),
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=120,
            env=dict(os.environ, PYTHONPATH=os.path.dirname(hidden)),
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("no chart: matplotlib is not installed", done.stdout)
        self.assertEqual(sorted(os.listdir(out)), sorted(FILES + [folder.LOCK_NAME]))
        self.assertNotEqual(read(os.path.join(out, "report.md")), "old")

    def test_a_complete_report_is_never_replaced_by_an_incomplete_one(self):
        out = os.path.join(self.folder.name, "report")
        done, _ = run_report(self.builds, out)
        self.assertEqual(done.returncode, 0, done.stderr)

        def files():
            found = {}
            for name in os.listdir(out):
                if os.path.isfile(os.path.join(out, name)):
                    with open(os.path.join(out, name), "rb") as file:
                        found[name] = hashlib.sha256(file.read()).hexdigest()
            return found

        complete = files()
        failing = os.path.join(self.folder.name, "failing")
        shutil.copytree(self.builds, failing)
        for deliverable in parse.DELIVERABLES:
            write_program(os.path.join(failing, "gcc", "bin", deliverable), script("kill -SEGV $$"))
        hanging = os.path.join(self.folder.name, "hanging")
        shutil.copytree(self.builds, hanging)
        write_program(os.path.join(hanging, "gcc", "bin", "tavik-dyn"), script("exec sleep 600"))
        # name, builds, the signal sent once tavik's figures are in, what the set aside shows
        cases = [
            ("every deliverable fails", failing, None, "gcc tavik crashed (SIGSEGV)"),
            *[
                (number.name, hanging, number, "interrupted after 1 of 6 runs")
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
            ],
        ]
        aside = []
        for name, builds, number, shown in cases:
            with self.subTest(name):
                process = subprocess.Popen(
                    report_command(builds, out),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                if number:
                    self.wait_for(process, "gcc tavik-dyn")
                    process.send_signal(number)
                console, errors = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 1, errors)
                self.assertEqual(files(), complete)
                new = sorted(
                    set(glob.glob(os.path.join(out, folder.ASIDE_PREFIX + "*"))) - set(aside)
                )
                self.assertEqual(len(new), 1, os.listdir(out))
                aside += new
                # The console names where the incomplete set lies.
                said = " ".join((console + errors).split())
                self.assertIn(os.path.join(new[0], "report.md"), said)
                self.assertIn(f"the complete report in {out} is left as it was", said)
                self.assertIn(shown, read(os.path.join(new[0], "report.md")))
        # A later complete run replaces the report, and what was set aside stays.
        write_program(
            os.path.join(self.builds, "gcc", "bin", "tavik"),
            printing(plan_output("tavik", ["0.81", "0.82", "0.83", "0.84"])),
        )
        done, _ = run_report(self.builds, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(read(os.path.join(out, "report.md")), r"\| +0\.81 ‡ \|")
        self.assertEqual(sorted(glob.glob(os.path.join(out, folder.ASIDE_PREFIX + "*"))), aside)

    def test_a_full_disk_leaves_the_old_report_as_it_was(self):
        disk = os.path.join(self.folder.name, "disk")
        os.mkdir(disk)
        # Too small even for the text files: a chart that fails leaves no room taken.
        if (
            os.geteuid() != 0
            or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", disk], capture_output=True
            ).returncode
            != 0
        ):
            self.skipTest("a small file system needs root and mount")
        try:
            out = os.path.join(disk, "report")
            os.mkdir(out)
            with open(os.path.join(out, "report.md"), "w") as old:
                old.write("old")
            done, _ = run_report(self.builds, out)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn(
                "No space left on device (the old report, if any, is left as it was)", done.stderr
            )
            self.assertEqual(read(os.path.join(out, "report.md")), "old")
            self.assertEqual(sorted(os.listdir(out)), [folder.LOCK_NAME, "report.md"])
        finally:
            subprocess.run(["umount", disk])

    def test_an_interrupted_run_keeps_what_it_measured(self):
        pid_file = os.path.join(self.folder.name, "hanging.pid")
        hanging = script(f"echo $$ > {pid_file}; exec sleep 600")
        tools = os.path.join(self.folder.name, "tools")
        os.mkdir(tools)
        write_program(os.path.join(tools, "objdump"), hanging)
        # where, the program made to hang, the line it hangs after, the report's note
        cases = [
            (
                "in a run",
                os.path.join(self.builds, "gcc", "bin", "tavik-dyn"),
                "gcc tavik-dyn",
                "interrupted after 1 of 6 runs",
            ),
            (
                "while the loops are read",
                os.path.join(tools, "objdump"),
                "reading the kernels' loops",
                "interrupted while the loops were read",
            ),
        ]
        for where, program, line, note in cases:
            with self.subTest(where):
                good = program.startswith(self.builds) and read(program)
                if good:
                    write_program(program, hanging)
                out = os.path.join(self.folder.name, "report")
                process = subprocess.Popen(
                    report_command(self.builds, out),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]),
                )
                self.wait_for(process, line)
                for _ in range(200):
                    if os.path.exists(pid_file):
                        break
                    time.sleep(0.05)
                process.send_signal(signal.SIGTERM)
                _, errors = process.communicate(timeout=60)
                if good:
                    write_program(program, good)
                self.assertEqual(process.returncode, 1, errors)
                self.assertRegex(
                    errors.strip(),
                    r"^scripts/report: stopped: .*the report of what was measured lies in",
                )
                report = read(os.path.join(out, "report.md"))
                self.assertIn(note, report)
                # Marked: the fake deliverable binds itself to no CPU.
                self.assertRegex(report, r"\| +0\.71 ‡ \|")
                # The hanging program was stopped with the report.
                with open(pid_file) as pid:
                    self.assertFalse(os.path.exists(f"/proc/{pid.read().strip()}"))
                os.remove(pid_file)

    def test_a_closed_pipe_ends_with_one_line(self):
        out = os.path.join(self.folder.name, "report")
        shell = (
            f"/usr/bin/python3 {REPORT} --toolchains gcc --builds {self.builds} --out {out}"
            f" 2>{out}.err"
            " | head -1; echo ${PIPESTATUS[0]}"
        )
        done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.stdout.splitlines()[-1], "1")
        errors = read(out + ".err")
        self.assertNotIn("Traceback", errors)
        self.assertEqual(len(errors.splitlines()), 1, errors)
        self.assertIn("its standard output was closed", errors)

    @staticmethod
    def wait_for(process, text):
        for line in process.stdout:
            if text in line:
                return
        raise AssertionError(f"no line with {text!r}")


class LeftBehind(unittest.TestCase):
    """A run ends when its program ends, whatever it leaves behind holding its
    output open, as Wine's services hold standard error where the run started
    the Wine server."""

    def test_a_run_is_not_held_by_what_its_program_left_behind(self):
        # what the process left behind holds, its redirection of the rest
        cases = [("standard error", ">/dev/null"), ("standard output", "2>/dev/null")]
        for held, redirection in cases:
            with self.subTest(held), tempfile.TemporaryDirectory() as folder:
                builds = os.path.join(folder, "builds")
                good_build(os.path.join(builds, "gcc", "bin"))
                pid_file = os.path.join(folder, "left.pid")
                write_program(
                    os.path.join(builds, "gcc", "bin", "tavik-dyn"),
                    script(
                        f"setsid sh -c 'echo $$ > {pid_file}; exec sleep 60' </dev/null"
                        f" {redirection} &\ncat <<'EOF'\n{plan_output('tavik-dyn')}EOF"
                    ),
                )
                try:
                    done, seconds = run_report(
                        builds,
                        os.path.join(folder, "report"),
                        "--deliverables",
                        "tavik-dyn",
                        "--timeout",
                        "20",
                    )
                finally:
                    with open(pid_file) as pid:
                        os.kill(int(pid.read()), signal.SIGKILL)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertLess(seconds, 15)


class Cpu0Lock(unittest.TestCase):
    def test_each_run_waits_for_cpu0_and_no_child_holds_the_lock(self):
        with tempfile.TemporaryDirectory() as folder:
            builds = os.path.join(folder, "builds")
            good_build(os.path.join(builds, "gcc", "bin"))
            descriptors = os.path.join(folder, "descriptors")
            write_program(
                os.path.join(builds, "gcc", "bin", "tavik"),
                script(
                    f"ls -l /proc/$$/fd/ > {descriptors}\n"
                    f"cat <<'EOF'\n{plan_output('tavik', TAVIK_CLOCKS)}EOF"
                ),
            )
            lock = os.open(CPU0_LOCK.name, os.O_RDONLY)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                process = subprocess.Popen(
                    report_command(
                        builds, os.path.join(folder, "report"), "--deliverables", "tavik"
                    ),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                Folders.wait_for(process, f"    CPU 0 is taken by pid {os.getpid()} (")
                time.sleep(1)
                self.assertFalse(os.path.exists(descriptors), "tavik ran while CPU 0 was taken")
            finally:
                os.close(lock)
            console, errors = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 0, errors)
            self.assertRegex(console, r"(?m)^    waited \d+\.\d s for CPU 0$")
            with open(descriptors) as listing:
                self.assertNotIn(CPU0_LOCK.name, listing.read())

    def test_a_test_waits_while_the_lock_is_held_up_to_its_whole_limit(self):
        taking = "import cpu0_lock\nwith cpu0_lock.holding(): print('held')"
        # name, how long this test holds the lock, the other test's whole limit, what it says
        cases = [
            (
                "released in time",
                1,
                30,
                "held\n",
                rf"^cpu0_lock: CPU 0 is taken by pid {os.getpid()} \(.*\): waiting for it\n"
                r"cpu0_lock: waited \d+\.\d s for CPU 0\n$",
            ),
            (
                "held beyond the limit",
                30,
                1,
                "",
                rf"CPU 0 is still taken by pid {os.getpid()} \(.*\) after 1 s of waiting, the"
                r" whole 1 s that this test may wait for it: giving up\n$",
            ),
        ]
        for name, held, limit, output, said in cases:
            with self.subTest(name):
                lock = os.open(CPU0_LOCK.name, os.O_RDONLY)
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    process = subprocess.Popen(
                        [sys.executable, "-c", taking],
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        text=True,
                        env=dict(os.environ, TAVIK_CPU0_WAIT_SECONDS=str(limit)),
                    )
                    try:
                        process.wait(held)
                    except subprocess.TimeoutExpired:
                        pass
                finally:
                    os.close(lock)
                console, errors = process.communicate(timeout=60)
                self.assertEqual(console, output)
                self.assertRegex(errors, said)


class CalibrationStability(unittest.TestCase):
    def test_bad_runs_and_bad_output_end_with_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            garbage = os.path.join(folder, "garbage")
            write_program(garbage, "#!/bin/sh\nprintf 'round 1: \\377\\376\\n'\n")
            hang = os.path.join(folder, "hang")
            write_program(hang, "#!/bin/sh\nexec sleep 600\n")
            calibration = os.path.join(folder, "calibrate")
            write_program(calibration, f"#!/bin/sh\ncat <<'EOF'\n{CALIBRATION}EOF\n")
            cases = [
                (["--runs", "0"], 2, "--runs: a number of at least 1, not '0'"),
                (["--runs", "-1"], 2, "--runs: a number of at least 1, not '-1'"),
                (
                    ["--program", garbage],
                    1,
                    "run 1: the calibration's output lacks its summary: round 1: \ufffd",
                ),
                (
                    ["--program", hang, "--timeout", "1"],
                    1,
                    "did not end within 1 s and was stopped",
                ),
                (["--program", folder], 1, "is not a regular file (a directory)"),
            ]
            for options, status, reason in cases:
                with self.subTest(" ".join(options)):
                    done = subprocess.run(
                        [
                            "/usr/bin/python3",
                            os.path.join(ROOT, "scripts", "calibration-stability"),
                            *options,
                        ],
                        capture_output=True,
                        text=True,
                        timeout=60,
                    )
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)
            done = subprocess.run(
                [
                    "bash",
                    "-c",
                    f"/usr/bin/python3 {ROOT}/scripts/calibration-stability --runs 200"
                    f" --program {calibration} | head -1; echo ${{PIPESTATUS[0]}}",
                ],
                capture_output=True,
                text=True,
                timeout=60,
            )
            self.assertEqual(
                done.stdout.splitlines(),
                ["run  1: ratio 1.2500 (spread within the run 0.00%)," " counter 2400.00 MHz", "1"],
            )
            self.assertEqual(
                done.stderr, "scripts/calibration-stability: its standard output was closed\n"
            )


class Programs(unittest.TestCase):
    def test_a_build_s_output_is_passed_on_however_long_and_not_kept(self):
        lines = []
        done = run.run_program(
            ["sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo done"],
            10,
            lambda line, _: lines.append(len(line) if line != "done" else line),
            keep=None,
        )
        self.assertEqual((done.status, done.problem, done.output), (0, "", ""))
        self.assertEqual(lines[-1], "done")
        self.assertEqual(sum(lines[:-1]), 3000000)
        self.assertLessEqual(max(lines[:-1]), run.OUTPUT_LIMIT + 65536)


class Conditions(unittest.TestCase):
    """The binding and priority a run obtained, read from outside."""

    def test_read_from_a_running_process(self):
        cases = [
            ("bound to CPU 0", ["taskset", "-c", "0"], True, [0], 0),
            ("elsewhere, niced", ["taskset", "-c", "1", "nice", "-n", "5"], False, [1], 5),
        ]
        for name, prefix, bound, cpus, nice in cases:
            with self.subTest(name):
                with subprocess.Popen([*prefix, "sleep", "30"]) as process:
                    try:
                        for _ in range(100):
                            # nice and taskset have exec'd into sleep once its name shows.
                            with open(f"/proc/{process.pid}/comm") as comm:
                                if comm.read().strip() == "sleep":
                                    break
                            time.sleep(0.02)
                        found = run.observe(process.pid)
                    finally:
                        process.kill()
                self.assertEqual((found.bound, found.cpus, found.nice), (bound, cpus, nice))

    def test_warnings_say_what_to_do(self):
        def outcome(toolchain, bound, cpus, nice):
            ran = parse.Outcome(toolchain, "tavik", 1, parse.Kind.FIGURES)
            ran.conditions = run.Conditions(bound, cpus, nice)
            return ran

        cases = [
            ("all obtained", [outcome("gcc", True, [0], -20)], []),
            (
                "not bound",
                [outcome("gcc", False, [1, 2, 3, 5], -20)],
                [
                    "1 run could not bind to CPU 0 (allowed CPUs: 1-3,5)",
                    "run where CPU 0 is in the CPU set",
                ],
            ),
            (
                "no priority",
                [outcome("gcc", True, [0], 0), outcome("clang", True, [0], -10)],
                [
                    "2 runs could not raise the priority (nice 0 during the trials, -20 asked for)",
                    "run as root",
                    "cap_sys_nice",
                ],
            ),
            ("Wine's priorities are not nice values", [outcome("mingw", True, [0], 0)], []),
            (
                "not seen",
                [parse.Outcome("gcc", "tavik", 1, parse.Kind.FIGURES)],
                ["could not be read from /proc"],
            ),
        ]
        for name, outcomes, expected in cases:
            with self.subTest(name):
                found = " | ".join(run.condition_warnings(outcomes))
                self.assertEqual(found == "", expected == [], found)
                for text in expected:
                    self.assertIn(text, found)


if __name__ == "__main__":
    unittest.main()

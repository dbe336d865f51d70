"""usage: run_test.py

scripts/report on fake builds whose deliverables go wrong in the ways a real
run can: a damaged executable, one that hangs, one that floods its output,
one without a gate that ends with status 1, output that is not UTF-8, one
that leads out of its build folder, one that leaves a process behind. For
each: the exit status, the reason shown, and that the figures measured
before the failure stand in a complete report. Then the runner's parts on
their own: what a program leaves in its process group ends with the run, a
build's output, the turns of the one scheduler, and the binding and priority
a run obtained."""

import concurrent.futures
import contextlib
import glob
import json
import os
import select
import signal
import subprocess
import tempfile
import time
import unittest

import product_tables
from fake_builds import (
    CALIBRATION,
    FILES,
    REFUSAL,
    empty,
    good_build,
    moved_out,
    plan_output,
    printing,
    private_cpu0_lock,
    read,
    replace,
    run_report,
    script,
    write_program,
)
from as_read import joined
from fixed_report import section
from reporting.writing import folder
from reporting.reading import parse
from reporting.runs import run
from reporting.errors import Stopped

CPU0_LOCK = private_cpu0_lock()
# As a message library may give it: message 47 over two lines.
LOCALISED_REFUSAL = (
    "\nSchwerer Fehler: nicht fuer diesen Prozessor.\nErlaubt sind: Intel(R) Prozessoren\n"
    "mit SSE4.2 und POPCNT.\n\n"
)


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
        [[f"bin/{d} leads outside its build folder"] for d in parse.deliverables()],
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
                    with open(pid_file) as pid, contextlib.suppress(ProcessLookupError):
                        os.kill(int(pid.read()), signal.SIGKILL)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertLess(seconds, 15)


PROBES = "latency add: 1.0000 cycles, spread 0.50%\nthroughput add: 0.2500 cycles, spread 0.50%\n"
# name, the program of the build, what it prints, what the report's one line says
DAMAGED_TOOLS = [
    (
        "a ratio of three parts",
        "calibrate",
        CALIBRATION.replace("ratio: 1.2500", "ratio: 1.2.3"),
        "the calibration's output is damaged: ratio: a number of at least 0.01",
    ),
    (
        "a ratio of 0",
        "calibrate",
        CALIBRATION.replace("1.2500", "0.0000"),
        "the calibration's output is damaged: a round's ratio: a number of at least 0.01",
    ),
    (
        "a rate in Arabic-Indic digits",
        "calibrate",
        CALIBRATION.replace("counter rate: 2400.00", "counter rate: \u0662\u0664\u0660\u0660"),
        "the calibration's output is damaged: counter rate: a number of at least 1",
    ),
    (
        "latency of three parts",
        "core-probes",
        PROBES + "latency sub: 1.2.3 cycles, spread 0%\n",
        "the probes' output is damaged: 1 line cannot be read, the first: latency sub: 1.2.3",
    ),
    (
        "a spread of dots",
        "core-probes",
        PROBES + "latency sub: 1.0 cycles, spread ..%\n",
        "the probes' output is damaged: 1 line cannot be read",
    ),
    (
        "a full-width latency",
        "core-probes",
        PROBES + "latency sub: \uff11 cycles, spread 0%\n",
        "the probes' output is damaged: 1 line cannot be read",
    ),
    (
        "result figures in superscripts",
        "tavik-dyn",
        plan_output("tavik-dyn").replace(" 1.00 Clocks", " \u00b9.00 Clocks", 1),
        "line 3 is not a result line",
    ),
    (
        "result figures in Arabic-Indic digits",
        "tavik-dyn",
        plan_output("tavik-dyn").replace(" 1.00 Clocks", " \u0661.\u0660\u0660 Clocks", 1),
        "line 3: clocks: a number of at least -1000000000000 and at most",
    ),
]


class DamagedTools(unittest.TestCase):
    """The build's tools print figures that cannot be read: each is named in
    one line, its figures left out, and the report is complete."""

    def test_figures_that_cannot_be_read(self):
        with tempfile.TemporaryDirectory() as folder:

            def one(case):
                name, program, output, _ = case
                base = os.path.join(folder, str(DAMAGED_TOOLS.index(case)))
                good_build(os.path.join(base, "builds", "gcc", "bin"))
                write_program(os.path.join(base, "builds", "gcc", "bin", program), printing(output))
                out = os.path.join(base, "report")
                done, _ = run_report(os.path.join(base, "builds"), out)
                with open(os.path.join(out, "results.json")) as source:
                    return name, (done, json.load(source), read(os.path.join(out, "report.md")))

            with concurrent.futures.ThreadPoolExecutor(len(DAMAGED_TOOLS)) as pool:
                results = dict(pool.map(one, DAMAGED_TOOLS))
        for name, program, _, reason in DAMAGED_TOOLS:
            with self.subTest(name):
                done, document, report = results[name]
                self.assertNotIn("Traceback", done.stderr)
                # Figures that cannot be read are a failure, named, whoever printed them.
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(document["results"][0]["clocks"], 0.71)
                if program == "calibrate":
                    self.assertIn(reason, report)
                    self.assertEqual(document["context"]["calibration"]["ratio"], None)
                elif program == "core-probes":
                    self.assertIn(reason, joined(report))
                    self.assertIn("the probes' output is damaged", done.stdout)
                    self.assertEqual(list(document["probes"]["latency"]), ["add"])
                    self.assertEqual(list(document["probes"]["throughput"]), ["add"])
                else:
                    self.assertIn(reason, report)
                    self.assertIn(reason, done.stdout)


HOSTILE_GROUP = "U|<b>`#[x](y)*"
HOSTILE_PROBES = (
    "latency add: 1.0000 cycles, spread 0.50%\n"
    "latency a|b\x1b[2J`c`: 1.0000 cycles, spread 0.50%\n"
    "absent throughput v|x: why | <b> #[l](u)\x1b[31m\n"
)

# A line of a failed program's output, quoted in the reason for its failure.
HOSTILE_OUTPUT = "a|b\x1b[2J`c`"


def unescaped_pipes(line):
    return line.replace("\\|", "").count("|")


class HostileText(unittest.TestCase):
    """Labels that the label rules take, and the probes' names and reasons,
    stand in report.md and loops.md escaped: no table cell or heading of
    theirs, no control character."""

    def test_labels_and_probes_are_escaped(self):
        with tempfile.TemporaryDirectory() as folder:
            bin_dir = os.path.join(folder, "builds", "gcc", "bin")
            good_build(bin_dir)
            products = parse.source_catalogue().products
            twins = [product_tables.twin_entry(p) for p in products if p.gate != "none"]
            twin_of = {t["measures"]: t["name"] for t in twins}
            entries = [product_tables.build_entry(p, twin=twin_of.get(p.name)) for p in products]
            for entry in entries:
                entry["measurements"] = [
                    {**m, "label": f"{m['function']:<7}{HOSTILE_GROUP:<18}:"}
                    if m["group"] == "default"
                    else m
                    for m in entry["measurements"]
                ]
                if entry["gate"] == "none":
                    lines = [parse.WARMUP_MESSAGE, parse.START_MESSAGE] + [
                        f"{m['label']} 1.00 Clocks 0.400000 ns" for m in entry["measurements"]
                    ]
                    write_program(
                        os.path.join(bin_dir, entry["name"]), printing("\n".join(lines) + "\n")
                    )
            product_tables.write_table(os.path.dirname(bin_dir), entries, twins)
            write_program(os.path.join(bin_dir, "core-probes"), printing(HOSTILE_PROBES))
            out = os.path.join(folder, "report")
            done, _ = run_report(os.path.join(folder, "builds"), out)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            texts = {name: read(os.path.join(out, name)) for name in ("report.md", "loops.md")}
        self.assertIn("U\\|\\<b\\>\\`\\#\\[x\\](y)\\*", texts["report.md"])
        self.assertIn("a\\|b\\x1b\\[2J\\`c\\`", texts["loops.md"])
        self.assertIn("why \\| \\<b\\> \\#\\[l\\](u)\\x1b", texts["loops.md"])
        for name, text in texts.items():
            with self.subTest(name):
                self.assertNotIn("\x1b", text)
                lines = text.splitlines()
                headings = [line for line in lines if line.startswith("#")]
                self.assertFalse([h for h in headings if "<b>" in h or "[x]" in h], headings)
                table: list[str] = []
                for line in lines + [""]:
                    if line.startswith("|"):
                        table.append(line)
                        continue
                    counts = {unescaped_pipes(row) for row in table}
                    self.assertLessEqual(len(counts), 1, "\n".join(table))
                    table = []

    def test_a_failed_programs_output_is_escaped(self):
        with tempfile.TemporaryDirectory() as folder:
            bin_dir = os.path.join(folder, "builds", "gcc", "bin")
            good_build(bin_dir)
            write_program(
                os.path.join(bin_dir, "tavik-dyn"),
                printing(f"{parse.WARMUP_MESSAGE}\n{parse.START_MESSAGE}\n{HOSTILE_OUTPUT}\n"),
            )
            out = os.path.join(folder, "report")
            done, _ = run_report(os.path.join(folder, "builds"), out)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            report = read(os.path.join(out, "report.md"))
        self.assertNotIn("\x1b", report)
        for heading, level in (("### gcc", "###"), ("## Failures", "##")):
            with self.subTest(heading):
                self.assertIn(
                    "line 3 is not a result line: 'a\\|b\\x1b\\[2J\\`c\\`'",
                    section(report, heading, level),
                )


class LeftRunning(unittest.TestCase):
    """What a run leaves running, in its session or out of it, is stopped
    when the run ends and named in the report."""

    def test_what_a_run_leaves_running_is_stopped_and_named(self):
        # how the process is left, as the deliverable's shell starts it
        cases = [
            ("a session of its own", "setsid sh -c 'echo $$ > {pid}; exec sleep 1000'"),
            ("in the run's session", "sh -c 'echo $$ > {pid}; exec sleep 1000'"),
            (
                "a grandchild out of a session of its own",
                'setsid sh -c \'(echo $$ > {pid}.x; sh -c "echo \\$\\$ > {pid}; exec sleep 1000" &)'
                "; exec sleep 1000'",
            ),
        ]
        for name, start in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                builds = os.path.join(folder, "builds")
                good_build(os.path.join(builds, "gcc", "bin"))
                pid_file = os.path.join(folder, "left.pid")
                write_program(
                    os.path.join(builds, "gcc", "bin", "tavik-dyn"),
                    script(
                        start.format(pid=pid_file)
                        + " </dev/null >/dev/null 2>&1 &\n"
                        + f"while [ ! -s {pid_file} ]; do sleep 0.01; done\n"
                        + f"cat <<'EOF'\n{plan_output('tavik-dyn')}EOF"
                    ),
                )
                out = os.path.join(folder, "report")
                done, _ = run_report(builds, out, "--deliverables", "tavik-dyn", "--timeout", "20")
                with open(pid_file) as source:
                    pid = int(source.read())
                alive = os.path.exists(f"/proc/{pid}")
                if alive:
                    os.kill(pid, signal.SIGKILL)
                self.assertFalse(alive, f"{pid} still runs")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn(
                    "1 run left processes running, stopped when the run ended", done.stdout
                )
                report = read(os.path.join(out, "report.md"))
                self.assertIn("left processes running, stopped when the run ended: gcc", report)
                self.assertIn(f"sleep (pid {pid}, ", report)


class Stopping(unittest.TestCase):
    """What a program started in its process group goes with the run: where it
    still holds the output once the program has ended, and at the time limit."""

    def test_the_program_s_group_goes_with_the_run(self):
        # how the program ends, its script (which prints its child's pid first), time limit
        cases = [
            ("ended, its child holding standard output", "sleep 60 & echo $!", 20),
            ("stopped at the time limit", "sleep 60 & echo $!; wait", 2),
        ]
        for name, program, timeout in cases:
            with self.subTest(name):
                pids = []
                run.run_program(["sh", "-c", program], timeout, lambda line, _: pids.append(line))
                child = int(pids[0])
                try:
                    gone = os.pidfd_open(child)
                except ProcessLookupError:
                    continue
                try:
                    # Readable once the child has ended, which a stopped group
                    # has before run_program returns.
                    ended = select.select([gone], [], [], 10)[0]
                    if not ended:
                        os.kill(child, signal.SIGKILL)
                finally:
                    os.close(gone)
                self.assertTrue(ended, f"{name}: its child {child} outlived the run")


class Programs(unittest.TestCase):
    def test_cpu_n_needs_the_twin_the_table_names(self):
        # The fake build's table names twins for the gated deliverables only.
        with tempfile.TemporaryDirectory() as folder:
            good_build(os.path.join(folder, "builds", "gcc", "bin"))
            done, _ = run_report(
                os.path.join(folder, "builds"), os.path.join(folder, "report"), "--cpu", "1"
            )
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(
            "--cpu: the product table of gcc names no twin of tavik: configure it again",
            done.stderr,
        )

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


class Schedule(unittest.TestCase):
    """The one scheduler of the deliverables' runs and the sweep's, on
    executables that are missing, so that no run is made."""

    def test_turns_of_deliverables_and_placement_twins_and_an_interruption(self):
        jobs = [
            run.Job("gcc", "tavik", "/nonexistent/tavik"),
            run.Job("gcc", "tavik", "/nonexistent/placement-16-tavik", offset=16),
        ]
        lines = [
            "[1/4] gcc tavik (run 1 of 2)",
            "[placement 2/4] gcc tavik moved by 16 bytes (run 1 of 2)",
            "[3/4] gcc tavik (run 2 of 2)",
            "[placement 4/4] gcc tavik moved by 16 bytes (run 2 of 2)",
        ]
        # name, the progress line that cannot be printed (0: none), the runs kept
        cases = [("to the end", 0, 4), ("interrupted at the second turn", 3, 1)]
        for name, failing, kept in cases:
            with self.subTest(name):
                shown = []

                def progress(line):
                    if len(shown) + 1 == failing:
                        raise Stopped("the console is gone")
                    shown.append(line)

                done = run.run_all(jobs, 2, progress, run.Running(plans=parse.NO_PLANS))
                self.assertEqual(len(done.outcomes), kept)
                self.assertEqual(done.stop is not None, failing > 0)
                turns = [line.split("  ~")[0] for line in shown if line.startswith("[")]
                self.assertEqual(turns, lines[: len(turns)])
                self.assertEqual({o.kind for o in done.outcomes}, {parse.Kind.FAILED})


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

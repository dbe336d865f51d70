"""usage: output_test.py [--runner COMMAND] [--suffix SUFFIX] [--newline lf|crlf]
                      [--strace STRACE | --relay] --product-table TABLE
                      BIN_DIR COMPILER_ID COMPILER_VERSION DELIVERABLE

Runs one built deliverable as a user would and checks what it prints. One run
to the end, with an arbitrary command line and an empty environment: every
line against its exact text or pattern (the result lines' labels also
against the build's product table TABLE, in its order), the exit status, nothing on standard
error, and, traced with STRACE where given, the thread's nice value raised in
every trial and lowered to the class's after the last (with --relay, under
Wine, kernel32's priority calls from Wine's relay trace: the current thread
made time-critical in every trial and normal after the last, each call
succeeding). One run as it is
usually started, stopped once the warm-up message is read: the same text up
to there, readable through a pipe while the warm-up still runs. And a failing
standard output (/dev/full) never reported as success. COMMAND (for example
"wine") is put before the executable. A gated deliverable that refuses the
processor is checked for the refusal's shape instead of a run, and for leaving
every priority alone. Each run holds the CPU 0 lock of tests/support."""

import argparse
import collections
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

from deliverables import DELIVERABLES, PLANS, START_MESSAGE, WARMUP_MESSAGE

import cpu0_lock
import warmup

ARGUMENTS = ["--help", "-v", "", "1 2", "%s%n", "*", "\u00fcber"]
COMPILER_NAMES = {"GNU": "GNU C++", "Clang": "Clang"}
EXIT_OUTPUT_FAILED = 2
EXIT_REFUSED = 1
INTRODUCTION = [
    "Benchprogramm abs() und _abs64() aus stdlib.h, Velmar 4/13, jt",
    "absx() und absx64() sind Inline-Funktionen zum Vergleich",
    "",
    "Compilerinfo:",
]
# The label, one blank, then "%4.2f Clocks %f ns" of figures that are never negative.
RESULT_FIGURES = r" (\d+\.\d\d) Clocks (\d+\.\d{6}) ns"
BANNER_COMPILER = re.compile(r"^(.+) V ([ \d]\d\.\d\d), \((\d+)\), C\+\+$")
# The Linux platform's nice values for the high priority class and for a
# time-critical thread.
NICE_HIGH_CLASS = -10
NICE_TIME_CRITICAL = -20
TRIALS = 100
# Generous: only a hung run takes this long.
HANG_GUARD_SECONDS = 200
TRACE_LIMIT = 1 << 20
SETPRIORITY = re.compile(r"^(\d+) +setpriority\(PRIO_PROCESS, (-?\d+), (-?\d+)\) = (-?\d+)")
# Wine's relay trace of a call and of its return, in a prefix that traces
# kernel32's priority calls alone (tests/windows/wine_prefix.sh); every line
# of Wine's trace starts with the number of the thread it traces.
RELAY_CALL = re.compile(r"^[0-9a-f]+:Call KERNEL32\.(\w+)\(([0-9a-f]+),([0-9a-f]+)\) ret=")
RELAY_RETURN = re.compile(r"^[0-9a-f]+:Ret  KERNEL32\.(\w+)\(\) retval=([0-9a-f]+) ret=")
RELAY_LINE = re.compile(r"^[0-9a-f]{4}:")
# The pseudo-handles of GetCurrentProcess and GetCurrentThread.
CURRENT_PROCESS = 0xFFFFFFFFFFFFFFFF
CURRENT_THREAD = 0xFFFFFFFFFFFFFFFE
HIGH_PRIORITY_CLASS = 0x80
THREAD_PRIORITY_TIME_CRITICAL = 15
THREAD_PRIORITY_NORMAL = 0
# mingw-w64 links everything in but the C runtime, which is Windows' msvcrt.dll.
BANNER_BUILD = re.compile(
    r"^(Linux 64, target: x86_64 Release, RTL embedded\.|"
    r"Windows 64, target: x86_64 Release, "
    r"RTL embedded, C runtime msvcrt\.dll\.), Multi Threaded, $"
)


Run = collections.namedtuple("Run", "status output errors during_warmup priorities")
# One setpriority call: the calling thread, the PRIO_PROCESS target, the nice
# value asked for, the result.
Priority = collections.namedtuple("Priority", "caller target nice result")
# One kernel32 priority call: the function, the handle, the value asked for,
# the result.
WindowsPriority = collections.namedtuple("WindowsPriority", "function handle value result")


def command(arguments=()):
    return RUNNER + [PROGRAM] + list(arguments)


def traced_priorities(path):
    with open(path, "rb") as trace:
        text = trace.read(TRACE_LIMIT).decode("ascii", "replace")
    calls = []
    for line in text.splitlines():
        match = SETPRIORITY.match(line)
        if match:
            calls.append(Priority(*(int(field) for field in match.groups())))
    return calls


def relayed_priorities(errors):
    """The priority calls of Wine's relay trace in a run's standard error, and
    the rest of it."""
    calls, rest, called = [], [], None
    for line in errors.decode("utf-8", "replace").splitlines(keepends=True):
        call, returned = RELAY_CALL.match(line), RELAY_RETURN.match(line)
        if call:
            called = call.groups()
        elif returned and called and returned.group(1) == called[0]:
            calls.append(
                WindowsPriority(
                    called[0], int(called[1], 16), int(called[2], 16), int(returned.group(2), 16)
                )
            )
            called = None
        elif not RELAY_LINE.match(line):
            rest.append(line)
    return calls, "".join(rest).encode()


def end_and_errors(process, errors_file):
    """Waits for the program's end and takes what it wrote to standard error,
    which goes to a file: a pipe would be held open long after the program
    has ended by the servers it started (Wine's services inherit it)."""
    status = process.wait()
    errors_file.seek(0)
    return status, errors_file.read(TRACE_LIMIT)


def observe(arguments, environment, to_the_end):
    """Runs the program through pipes, to its end or until the warm-up message
    has been read, when it is stopped (status None). Returns its status, its
    standard output and error as text, whether, when the warm-up message had
    been read, the process was still running with nothing more to read, and
    the setpriority calls of a traced run to the end (None if not traced)."""
    with tempfile.TemporaryDirectory() as folder, cpu0_lock.holding():
        trace = os.path.join(folder, "trace")
        tracer = []
        if to_the_end and STRACE:
            tracer = [STRACE, "-f", "-qq", "-e", "trace=setpriority", "-o", trace, "--"]
        relayed = to_the_end and RELAY
        if relayed:
            environment = dict(environment, WINEDEBUG="-all,+relay")
        # Standard error, and so the relay trace, goes to a file: in a pipe
        # that is read only at the end, the trace would fill the pipe and
        # block the program.
        with tempfile.TemporaryFile() as errors_file, subprocess.Popen(
            tracer + command(arguments),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errors_file,
            env=environment,
        ) as process:
            with warmup.guarded(process, HANG_GUARD_SECONDS):
                received, during_warmup, stopped = warmup.read_to_the_warmup(
                    process, (WARMUP_MESSAGE + NEWLINE).encode(), stop=not to_the_end
                )
                status, errors = end_and_errors(process, errors_file)
        priorities = traced_priorities(trace) if tracer else None
        if relayed:
            priorities, errors = relayed_priorities(errors)
    return Run(
        None if stopped else status,
        received.decode("ascii"),
        errors.decode("utf-8", "replace"),
        during_warmup,
        priorities,
    )


def output_lines(text):
    if not text.endswith(NEWLINE):
        raise AssertionError("output does not end with a line break: %r" % text[-40:])
    lines = text[: -len(NEWLINE)].split(NEWLINE)
    if any("\r" in line or "\n" in line for line in lines):
        raise AssertionError("a line break other than %r in the output" % NEWLINE)
    return lines


def is_refusal(lines):
    return lines[0] == ""


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.full = observe(ARGUMENTS, {}, to_the_end=True)
        cls.plain = observe([], dict(os.environ), to_the_end=False)
        cls.refused = is_refusal(output_lines(cls.full.output))

    def check_banner(self, compiler_line, build_line):
        match = BANNER_COMPILER.match(compiler_line)
        self.assertIsNotNone(match, compiler_line)
        name, version, full = match.groups()
        major, minor, patch = (int(part) for part in COMPILER_VERSION.split(".")[:3])
        self.assertEqual(name, COMPILER_NAMES[COMPILER_ID])
        self.assertEqual(version, "%5.2f" % (major + minor / 10))
        self.assertEqual(int(full), major * 10000 + minor * 100 + patch)
        self.assertRegex(build_line, BANNER_BUILD)

    def check_run(self, lines):
        if DELIVERABLE.introduction:
            self.assertEqual(lines[:4], INTRODUCTION)
            self.check_banner(lines[4], lines[5])
            self.assertEqual(lines[6], "")
            lines = lines[7:]
        self.assertEqual(lines[:2], [WARMUP_MESSAGE, START_MESSAGE])
        results = lines[2:]
        plan = PLANS[DELIVERABLE.plan]
        self.assertEqual(len(results), len(plan), results)
        self.assertEqual(
            [line[: len(label)] for line, (label, _) in zip(results, plan)],
            TABLE_LABELS,
            "the labels of the build's product table, in its order",
        )
        for line, (label, _) in zip(results, plan):
            with self.subTest(label=label):
                match = re.fullmatch(re.escape(label) + RESULT_FIGURES, line)
                self.assertIsNotNone(match, line)
                # A kernel call over two million elements takes time: zero
                # means that nothing was measured.
                self.assertGreater(float(match.group(1)), 0, line)
                self.assertGreater(float(match.group(2)), 0, line)

    def check_refusal(self, lines):
        self.assertTrue(DELIVERABLE.gated, "a deliverable without a gate refused")
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(
            lines[1].startswith("Fatal Error: This program was not built to run"), lines
        )
        self.assertNotIn(WARMUP_MESSAGE, lines)

    def test_every_line_status_and_nothing_on_standard_error(self):
        lines = output_lines(self.full.output)
        if self.refused:
            self.check_refusal(lines)
        else:
            self.check_run(lines)
        self.assertEqual(self.full.errors, "")
        self.assertEqual(self.full.status, EXIT_REFUSED if self.refused else 0)

    def test_usual_start_prints_alike_and_the_warmup_message_arrives_while_the_warmup_runs(self):
        self.assertEqual(self.plain.errors, "")
        if self.refused:
            self.assertEqual(self.plain.status, EXIT_REFUSED)
            self.assertEqual(self.plain.output, self.full.output)
            return
        self.assertTrue(
            self.plain.during_warmup,
            "the warm-up message was not readable before the warm-up ended",
        )
        marker = WARMUP_MESSAGE + NEWLINE
        self.assertIn(marker, self.full.output)
        warmup_end = self.full.output.index(marker) + len(marker)
        self.assertEqual(self.plain.output, self.full.output[:warmup_end])

    def test_thread_priority_raised_in_every_trial_and_lowered_to_the_class_after(self):
        calls = self.full.priorities
        if calls is None:
            self.skipTest("no tracer for this build's executables")
        if self.refused:
            self.assertEqual(calls, [], "a refusal changed a priority")
            return
        if RELAY:
            trials = len(PLANS[DELIVERABLE.plan]) * TRIALS
            expected = (
                [("SetPriorityClass", CURRENT_PROCESS, HIGH_PRIORITY_CLASS, 1)]
                + [("SetThreadPriority", CURRENT_THREAD, THREAD_PRIORITY_TIME_CRITICAL, 1)] * trials
                + [("SetThreadPriority", CURRENT_THREAD, THREAD_PRIORITY_NORMAL, 1)]
            )
            self.assertEqual([tuple(call) for call in calls], expected)
            return
        if not calls:
            self.fail("no setpriority call traced")
        process, class_result = calls[0].caller, calls[0].result
        # Where the class could not be raised, the thread goes back to the nice
        # value that the process started with.
        class_nice = NICE_HIGH_CLASS if class_result == 0 else os.getpriority(os.PRIO_PROCESS, 0)
        trials = len(PLANS[DELIVERABLE.plan]) * TRIALS
        expected = (
            [(process, 0, NICE_HIGH_CLASS)]
            + [(process, process, NICE_TIME_CRITICAL)] * trials
            + [(process, process, class_nice)]
        )
        self.assertEqual([call[:3] for call in calls], expected)

    def test_unwritable_output_is_not_success(self):
        with open("/dev/full", "wb") as full, tempfile.TemporaryFile() as errors_file:
            with cpu0_lock.holding(), subprocess.Popen(
                command(), stdin=subprocess.DEVNULL, stdout=full, stderr=errors_file
            ) as process:
                with warmup.guarded(process, HANG_GUARD_SECONDS):
                    status, errors = end_and_errors(process, errors_file)
        errors = errors.decode("utf-8", "replace")
        self.assertNotEqual(status, 0)
        if self.refused:
            self.assertLessEqual(errors.count("\n"), 1, errors)
        else:
            self.assertEqual(status, EXIT_OUTPUT_FAILED)
            self.assertEqual(errors.count("\n"), 1, errors)
            self.assertTrue(errors.endswith("\n"), errors)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[0][len("usage: ") :])
    parser.add_argument("--runner", default="")
    parser.add_argument("--suffix", default="")
    parser.add_argument("--newline", choices=["lf", "crlf"], default="lf")
    parser.add_argument("--strace", default="")
    parser.add_argument("--relay", action="store_true")
    parser.add_argument("--product-table", required=True)
    parser.add_argument("bin_dir")
    parser.add_argument("compiler_id", choices=sorted(COMPILER_NAMES))
    parser.add_argument("compiler_version")
    parser.add_argument("deliverable", choices=sorted(DELIVERABLES))
    options = parser.parse_args()
    RUNNER = shlex.split(options.runner)
    STRACE = options.strace
    RELAY = options.relay
    PROGRAM = os.path.join(options.bin_dir, options.deliverable + options.suffix)
    NEWLINE = {"lf": "\n", "crlf": "\r\n"}[options.newline]
    COMPILER_ID, COMPILER_VERSION = options.compiler_id, options.compiler_version
    DELIVERABLE = DELIVERABLES[options.deliverable]
    with open(options.product_table) as table:
        (entry,) = [e for e in json.load(table)["deliverables"] if e["name"] == options.deliverable]
    TABLE_LABELS = [measurement["label"] for measurement in entry["measurements"]]
    unittest.main(argv=sys.argv[:1])

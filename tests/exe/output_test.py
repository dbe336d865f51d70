"""usage: output_test.py [--runner COMMAND] [--suffix SUFFIX] [--newline lf|crlf]
                      BIN_DIR COMPILER_ID COMPILER_VERSION DELIVERABLE

Runs one built deliverable as a user would and checks what it prints: every
line against its exact text or pattern, the exit status, nothing on standard
error; the same with an arbitrary command line and an empty environment; the
warm-up message readable through a pipe while the warm-up still runs; and a
failing standard output (/dev/full) never reported as success. COMMAND (for
example "wine") is put before the executable. A gated deliverable that
refuses the processor is checked for the refusal's shape instead of a run."""

import argparse
import os
import re
import select
import shlex
import subprocess
import sys
import unittest

from deliverables import DELIVERABLES, PLANS, START_MESSAGE, WARMUP_MESSAGE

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
# mingw-w64 links everything in but the C runtime, which is Windows' msvcrt.dll.
BANNER_BUILD = re.compile(r"^(Linux 64, target: x86_64 Release, RTL embedded\.|"
                          r"Windows 64, target: x86_64 Release, "
                          r"RTL embedded, C runtime msvcrt\.dll\.), Multi Threaded, $")


def command(arguments=()):
    return RUNNER + [PROGRAM] + list(arguments)


def observe(arguments, environment):
    """Runs the program to its end through pipes. Returns its status, its
    standard output and error as text, and whether, when the warm-up message
    had been read, the process was still running with nothing more to read."""
    with subprocess.Popen(command(arguments), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=environment) as process:
        descriptor = process.stdout.fileno()
        marker = (WARMUP_MESSAGE + NEWLINE).encode()
        received = b""
        while marker not in received and not received.startswith(NEWLINE.encode()):
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            received += chunk
        readable, _, _ = select.select([descriptor], [], [], 0)
        during_warmup = received.endswith(marker) and not readable and process.poll() is None
        received += process.stdout.read()
        errors = process.stderr.read()
        status = process.wait()
    return status, received.decode("ascii"), errors.decode("utf-8", "replace"), during_warmup


def output_lines(text):
    if not text.endswith(NEWLINE):
        raise AssertionError("output does not end with a line break: %r" % text[-40:])
    lines = text[:-len(NEWLINE)].split(NEWLINE)
    if any("\r" in line or "\n" in line for line in lines):
        raise AssertionError("a line break other than %r in the output" % NEWLINE)
    return lines


def is_refusal(lines):
    return lines[0] == ""


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = {
            "plain": observe([], dict(os.environ)),
            "command line and empty environment": observe(ARGUMENTS, {}),
        }
        cls.refused = is_refusal(output_lines(cls.runs["plain"][1]))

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
        self.assertTrue(lines[1].startswith("Fatal Error: This program was not built to run"),
                        lines)
        self.assertNotIn(WARMUP_MESSAGE, lines)

    def test_every_line_status_and_nothing_on_standard_error(self):
        for name, (status, output, errors, _) in self.runs.items():
            with self.subTest(run=name):
                lines = output_lines(output)
                self.assertEqual(is_refusal(lines), self.refused)
                if self.refused:
                    self.check_refusal(lines)
                else:
                    self.check_run(lines)
                self.assertEqual(errors, "")
                self.assertEqual(status, EXIT_REFUSED if self.refused else 0)

    def test_warmup_message_arrives_while_the_warmup_runs(self):
        if self.refused:
            self.skipTest("the gate refused this processor: there is no warm-up")
        self.assertTrue(self.runs["plain"][3],
                        "the warm-up message was not readable before the warm-up ended")

    def test_unwritable_output_is_not_success(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run(command(), stdin=subprocess.DEVNULL, stdout=full,
                                    stderr=subprocess.PIPE, text=True)
        self.assertNotEqual(result.returncode, 0)
        if self.refused:
            self.assertLessEqual(result.stderr.count("\n"), 1, result.stderr)
        else:
            self.assertEqual(result.returncode, EXIT_OUTPUT_FAILED)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertTrue(result.stderr.endswith("\n"), result.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[0][len("usage: "):])
    parser.add_argument("--runner", default="")
    parser.add_argument("--suffix", default="")
    parser.add_argument("--newline", choices=["lf", "crlf"], default="lf")
    parser.add_argument("bin_dir")
    parser.add_argument("compiler_id", choices=sorted(COMPILER_NAMES))
    parser.add_argument("compiler_version")
    parser.add_argument("deliverable", choices=sorted(DELIVERABLES))
    options = parser.parse_args()
    RUNNER = shlex.split(options.runner)
    PROGRAM = os.path.join(options.bin_dir, options.deliverable + options.suffix)
    NEWLINE = {"lf": "\n", "crlf": "\r\n"}[options.newline]
    COMPILER_ID, COMPILER_VERSION = options.compiler_id, options.compiler_version
    DELIVERABLE = DELIVERABLES[options.deliverable]
    unittest.main(argv=sys.argv[:1])

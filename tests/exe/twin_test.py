"""usage: twin_test.py [--runner COMMAND] [--suffix SUFFIX] [--newline lf|crlf]
                    [--emulator QEMU] TWIN_DIR

Runs the measurement twins of the gated deliverables (TWIN_DIR holds them).
Without QEMU, on this machine's processor: each runs its deliverable's
extended plan to the end, or, where the processor lacks what its code needs,
refuses with its status and one line on standard error. With QEMU (user mode),
on emulated processors: each is admitted or refused by the CPUID features of
its target alone, whatever the vendor, and never executes an instruction the
processor lacks; an admitted run is stopped at the warm-up. Each run holds
the CPU 0 lock of tests/support."""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

from deliverables import PLANS, START_MESSAGE, TWIN_REFUSED_STATUS, WARMUP_MESSAGE

import cpu0_lock
import warmup

RESULT_FIGURES = r" (\d+\.\d\d) Clocks (\d+\.\d{6}) ns"
CALLS = 100
TICKS = r"((?: -?\d+){%d})" % CALLS
CALL_RECORD = re.compile(
    r"calls: clock (\d+\.\d{6}) (\d+\.\d{6}) tsc" + TICKS + " qpc" + TICKS + r" frequency (\d+)"
)
ELEMENTS = 2000001
REFUSAL = re.compile(r"measurement twin: the processor lacks (.+), which the measured code needs")
# /proc/cpuinfo's names of what each twin's target needs.
NEEDS = {
    "twin-ext-sse42": {"pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "rdtscp"},
    "twin-ext-avx": {"pni", "ssse3", "sse4_1", "sse4_2", "avx", "xsave", "rdtscp"},
}
# Model: for each twin, None where it runs, else the features it names as missing.
# Nehalem, Conroe and qemu64 lack RDTSCP, which the harness executes.
MODELS = {
    "EPYC": {"twin-ext-sse42": None, "twin-ext-avx": None},
    "Nehalem,+rdtscp": {"twin-ext-sse42": None, "twin-ext-avx": "AVX, OSXSAVE"},
    "Nehalem": {"twin-ext-sse42": "RDTSCP", "twin-ext-avx": "AVX, OSXSAVE, RDTSCP"},
    "SandyBridge": {"twin-ext-sse42": None, "twin-ext-avx": None},
    # Without XSAVE the system has not enabled the AVX state.
    "SandyBridge,-xsave": {"twin-ext-sse42": None, "twin-ext-avx": "OSXSAVE"},
    # The system saves the SSE state alone where there is no AVX.
    "SandyBridge,-avx": {"twin-ext-sse42": None, "twin-ext-avx": "AVX, XCR0 SSE and AVX state"},
    "Conroe": {
        "twin-ext-sse42": "SSE4.1, SSE4.2, POPCNT, RDTSCP",
        "twin-ext-avx": "SSE4.1, SSE4.2, AVX, OSXSAVE, RDTSCP",
    },
    "qemu64": {
        "twin-ext-sse42": "SSSE3, SSE4.1, SSE4.2, POPCNT, RDTSCP",
        "twin-ext-avx": "SSSE3, SSE4.1, SSE4.2, AVX, OSXSAVE, RDTSCP",
    },
}
# Generous: only a hung run takes this long.
HANG_GUARD_SECONDS = 240


def path(twin):
    return os.path.join(TWIN_DIR, twin + SUFFIX)


def without_emulator_warnings(text):
    return "".join(
        line
        for line in text.splitlines(keepends=True)
        if not line.startswith("qemu-x86_64: warning:")
    )


def errors_of(errors_file):
    errors_file.seek(0)
    return errors_file.read().decode("utf-8", "replace")


def run_to_the_end(command):
    # Standard error goes to a file, which the servers the run starts (Wine's
    # services inherit it) may hold open as long as they like.
    with tempfile.TemporaryFile() as errors_file, cpu0_lock.holding():
        done = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errors_file,
            timeout=HANG_GUARD_SECONDS,
        )
        return done.returncode, done.stdout.decode("ascii"), errors_of(errors_file)


def run_to_the_warmup(command):
    """Status, standard output and error; a run that reaches the warm-up is
    stopped there and its status is None."""
    with tempfile.TemporaryFile() as errors_file, cpu0_lock.holding(), subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors_file
    ) as process:
        with warmup.guarded(process, HANG_GUARD_SECONDS):
            output, _, stopped = warmup.read_to_the_warmup(
                process, (WARMUP_MESSAGE + NEWLINE).encode()
            )
            returned = process.wait()
        return (
            None if stopped else returned,
            output.decode("ascii"),
            without_emulator_warnings(errors_of(errors_file)),
        )


def processor_flags():
    with open("/proc/cpuinfo") as cpuinfo:
        return set(next(line for line in cpuinfo if line.startswith("flags")).split(":")[1].split())


class Twins(unittest.TestCase):
    def assert_refusal(self, status, output, errors, missing=None):
        self.assertEqual(status, TWIN_REFUSED_STATUS)
        self.assertEqual(output, "")
        self.assertEqual(errors.count("\n"), 1, errors)
        match = REFUSAL.fullmatch(errors.rstrip("\n"))
        self.assertIsNotNone(match, errors)
        if missing is not None:
            self.assertEqual(match.group(1), missing)

    def test_on_this_processor(self):
        flags = processor_flags()
        for twin in NEEDS:
            with self.subTest(twin=twin):
                status, output, errors = run_to_the_end(RUNNER + [path(twin)])
                if not NEEDS[twin] <= flags:
                    self.assert_refusal(status, output, errors)
                    continue
                self.assertEqual((status, errors), (0, ""))
                self.assertTrue(output.endswith(NEWLINE))
                lines = output[: -len(NEWLINE)].split(NEWLINE)
                self.assertEqual(lines[:2], [WARMUP_MESSAGE, START_MESSAGE])
                plan = PLANS["extended"]
                self.assertEqual(len(lines[2:]), 2 * len(plan), lines)
                for line, record, (label, _) in zip(lines[2::2], lines[3::2], plan):
                    result = re.fullmatch(re.escape(label) + RESULT_FIGURES, line)
                    self.assertIsNotNone(result, line)
                    self.assert_call_record(record, result)

    def assert_call_record(self, record, result):
        """Every call's ticks, the shortest of them the result line's figures,
        and the core's clock before and after them."""
        match = CALL_RECORD.fullmatch(record)
        self.assertIsNotNone(match, record)
        tsc, qpc = ([int(t) for t in match[group].split()] for group in (3, 4))
        frequency = int(match[5])
        self.assertEqual(
            "%.2f %f" % (min(tsc) / ELEMENTS, min(qpc) / ELEMENTS / frequency * 1e9),
            "%s %s" % (result[1], result[2]),
        )
        for clock in (float(match[1]), float(match[2])):
            self.assertTrue(0.1 < clock < 10, record[:60])

    def test_on_emulated_processors(self):
        for model, verdicts in MODELS.items():
            for twin, missing in verdicts.items():
                with self.subTest(model=model, twin=twin):
                    status, output, errors = run_to_the_warmup(
                        [EMULATOR, "-cpu", model, path(twin)]
                    )
                    if missing is None:
                        self.assertEqual(
                            (status, output, errors), (None, WARMUP_MESSAGE + "\n", "")
                        )
                    else:
                        self.assert_refusal(status, output, errors, missing)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[0][len("usage: ") :])
    parser.add_argument("--runner", default="")
    parser.add_argument("--suffix", default="")
    parser.add_argument("--newline", choices=["lf", "crlf"], default="lf")
    parser.add_argument("--emulator", default="")
    parser.add_argument("twin_dir")
    options = parser.parse_args()
    RUNNER, EMULATOR = shlex.split(options.runner), options.emulator
    TWIN_DIR, SUFFIX = options.twin_dir, options.suffix
    NEWLINE = {"lf": "\n", "crlf": "\r\n"}[options.newline]
    test = "test_on_emulated_processors" if EMULATOR else "test_on_this_processor"
    unittest.main(argv=sys.argv[:1], defaultTest="Twins." + test)

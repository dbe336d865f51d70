"""usage: probes_test.py CORE_PROBES [--emulator=QEMU]

The probes of the core on this machine: every instruction that the kernels'
loops use is probed or named as absent with the reason, each latency is at
least a core cycle (but for the moves, which the core may carry out by
renaming) and each throughput within the widest issue of any x86 core. With
--emulator, on emulated processors instead: what a processor lacks is not
run (no fault), and one without RDTSCP is refused in one line."""

import os
import subprocess
import sys
import tempfile
import unittest

import cpu0_lock

from reporting.machine import probes

SECONDS = 120
# The names that the loops' analysis looks the instructions up by.
SCALAR = ["add", "sub", "inc", "dec", "neg", "xor", "sar", "lea", "cmov", "mov"]
BRANCHES = ["cmp+jcc", "test+jcc", probes.LOOP]
SSE2 = ["paddd", "paddq", "psubd", "psubq", "pxor", "pcmpgtd", "punpckldq", "punpckhdq"]
SSE2 += ["psrad", "psrlq", "psrldq", "pshufd"]
# Register moves, of SSE and SSE2 alike: both are in every x86-64 processor.
VECTOR_MOVES = ["movdqa", "movdqu", "movaps", "movups"]
SSE2 += VECTOR_MOVES
LATER_SSE = {"pabsd": "SSSE3", "pmovzxdq": "SSE4.1", "blendvpd": "SSE4.1", "pcmpgtq": "SSE4.2"}
VEX = ["v" + name for name in SSE2 + list(LATER_SSE)]
MOVES = {"mov", *VECTOR_MOVES, *("v" + name for name in VECTOR_MOVES)}
# Below a cycle by more than the calibration's chain itself varies.
LATENCY_TOLERANCE = 0.03
# No x86 core starts more instructions per cycle than this.
WIDEST_ISSUE = 8


def run(command):
    with cpu0_lock.holding():
        return subprocess.run(command, capture_output=True, text=True, timeout=SECONDS)


class ThisMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.done = run([PROGRAM])
        cls.found = probes.parse_probes(cls.done.stdout)

    def test_every_instruction_probed_or_absent_with_reason(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(self.found.problem, "")
        for name in SCALAR + BRANCHES + SSE2 + list(LATER_SSE) + VEX:
            with self.subTest(name):
                if name in self.found.absent:
                    self.assertRegex(self.found.absent[name], r"^the (processor|system) ")
                    continue
                self.assertIn(name, self.found.throughput)
                if name not in BRANCHES:
                    self.assertIn(name, self.found.latency)

    def test_latencies_and_throughputs_within_the_core(self):
        for name, figure in self.found.latency.items():
            with self.subTest(latency=name):
                least = 0.0 if name in MOVES else 1.0 - LATENCY_TOLERANCE
                self.assertGreaterEqual(figure.cycles, least)
                self.assertGreaterEqual(figure.spread_percent, 0.0)
        for name, figure in self.found.throughput.items():
            with self.subTest(throughput=name):
                self.assertLessEqual(figure.per_cycle, WIDEST_ISSUE)
        # A dependent chain is never faster than the same instruction in
        # independent streams.
        for name in set(self.found.latency) & set(self.found.throughput) - MOVES:
            with self.subTest(both=name):
                self.assertGreaterEqual(
                    self.found.latency[name].cycles, self.found.throughput[name].cycles
                )


class Emulated(unittest.TestCase):
    def test_only_what_the_processor_has_runs(self):
        cases = [
            ("Conroe,+rdtscp", ["pmovzxdq", "blendvpd", "pcmpgtq"] + VEX, ["pabsd", "paddd"]),
            (
                "Penryn,+rdtscp",
                ["pcmpgtq"] + VEX,
                ["pmovzxdq", "blendvpd", "pabsd"] + VECTOR_MOVES,
            ),
            ("Nehalem,+rdtscp", VEX, ["pcmpgtq", "pmovzxdq", "pabsd"]),
        ]
        for cpu, absent, present in cases:
            with self.subTest(cpu):
                done = run([EMULATOR, "-cpu", cpu, PROGRAM])
                self.assertEqual(done.returncode, 0, done.stderr)
                found = probes.parse_probes(done.stdout)
                self.assertLessEqual(set(absent), set(found.absent))
                self.assertLessEqual(set(present), set(found.latency) & set(found.throughput))

    def test_without_rdtscp_refused_in_one_line(self):
        done = run([EMULATOR, "-cpu", "Nehalem", PROGRAM])
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr, "core probes: the processor lacks RDTSCP, which times them\n")


class Parsing(unittest.TestCase):
    def test_hostile_lines_are_left_out(self):
        text = (
            "latency add: 1.0000 cycles, spread 0.50%\n"
            "latency sub: 0.0000 cycles, spread 0.50%\n"
            "latency neg: 99999999 cycles, spread 0.50%\n"
            "throughput add: 0.2500 cycles, spread nan%\n"
            "latency mul: 1.2.3 cycles, spread 0.50%\n"
            "latency shl: 1.0000 cycles, spread ..%\n"
            "latency shr: \uff11 cycles, spread 0.50%\n"
            "throughput sub: 1e3 cycles, spread 0.50%\n"
            "absent latency vpaddd: " + "x" * 1000 + "\n"
        )
        found = probes.parse_probes(text)
        self.assertEqual(list(found.latency), ["add"])
        self.assertEqual(found.throughput, {})
        self.assertEqual(len(found.absent["vpaddd"]), 200)
        self.assertTrue(probes.parse_probes("Segmentation fault\n").problem)

    def test_a_failed_or_missing_program_is_a_problem_in_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            refusing = os.path.join(folder, "core-probes")
            with open(refusing, "w") as script:
                script.write("#!/bin/sh\necho 'the processor lacks RDTSCP' >&2\nexit 1\n")
            os.chmod(refusing, 0o755)
            cases = [
                (refusing, "exit status 1: the processor lacks RDTSCP"),
                (folder, "is not a regular file"),
                (None, "no probes of the core (no Linux build)"),
            ]
            for program, problem in cases:
                with self.subTest(problem):
                    found = probes.run_probes(program)
                    self.assertIn(problem, found.problem)
                    self.assertNotIn("\n", found.problem)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    emulator = [a for a in sys.argv[2:] if a.startswith("--emulator=")]
    EMULATOR = emulator[0].split("=", 1)[1] if emulator else None
    chosen = [Emulated] if EMULATOR else [ThisMachine, Parsing]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in chosen)
    sys.exit(0 if unittest.TextTestRunner(verbosity=1).run(suite).wasSuccessful() else 1)

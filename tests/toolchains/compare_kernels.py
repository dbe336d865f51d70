"""usage: compare_kernels.py [--runner COMMAND] CPU_FLAGS KERNEL_VALUES [PEER_KERNEL_VALUES]

Runs a build's kernel-values program and checks every result against the sum
over -n..n computed here; with a peer (another toolchain's program) checks that
both print the same lines; a peer that is not there (that build is not made)
ends the run with status 77, skipped. CPU_FLAGS (comma-separated,
/proc/cpuinfo names, or "-") are what the programs need; without them the
tests are skipped. A runner (such as Wine) is put before KERNEL_VALUES, not
before the peer."""

import argparse
import os
import shlex
import subprocess
import sys
import unittest

KERNELS_64 = [
    "sum_abs64",
    "sum_absx64",
    "sum_abs64_unroll0",
    "sum_absx64_unroll0",
    "sum_abs64_novector",
    "sum_absx64_novector",
]
SKIPPED = 77
KERNELS_32 = [
    "sum_abs",
    "sum_absx",
    "sum_abs_unroll0",
    "sum_absx_unroll0",
    "sum_abs_novector",
    "sum_absx_novector",
]


def expected(kernel, n):
    total = n * (n + 1) if n > 0 else 0
    if kernel in KERNELS_32:
        total %= 2**32
        if total >= 2**31:
            total -= 2**32
    return total


def cpu_has(flags):
    if flags == "-":
        return True
    with open("/proc/cpuinfo") as cpuinfo:
        present = next(line for line in cpuinfo if line.startswith("flags")).split()
    return all(flag in present for flag in flags.split(","))


def run(command):
    lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split() for line in lines]


class KernelValues(unittest.TestCase):
    def setUp(self):
        if not cpu_has(FLAGS):
            self.skipTest("the processor lacks " + FLAGS)

    def test_every_kernel_gives_the_sum(self):
        rows = run(PROGRAM)
        self.assertEqual({kernel for kernel, _, _ in rows}, set(KERNELS_64 + KERNELS_32))
        for kernel, n, value in rows:
            with self.subTest(kernel=kernel, n=n):
                self.assertEqual(int(value), expected(kernel, int(n)))

    def test_peer_toolchain_agrees(self):
        if not PEER:
            self.skipTest("no peer toolchain given")
        self.assertEqual(run(PROGRAM), run([PEER]))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("flags")
    parser.add_argument("program")
    parser.add_argument("peer", nargs="?")
    options = parser.parse_args()
    FLAGS, PEER = options.flags, options.peer
    if PEER and not os.path.isfile(PEER):
        print(f"{PEER} is not there: that toolchain's build is not made, nothing compared")
        sys.exit(SKIPPED)
    PROGRAM = shlex.split(options.runner) + [options.program]
    unittest.main(argv=sys.argv[:1])

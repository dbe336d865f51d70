"""usage: calibration_test.py CALIBRATE

The calibration program on this machine: bound to CPU 0, a ratio of core
cycles to counter ticks between 0.5 and 3, with its spread and the counter's
rate, in full and brief. The calibration per run on a fake counter: each run
between two brief calibrations, its core cycles its fewest ticks times its
own calibration, a run whose clock moved named, one whose brief calibration
failed on one side calibrated by the other. Then the machine facts and
the warnings drawn from them."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import product_tables
from reporting.machine import calibrate
from reporting.reading import parse

PLANS = product_tables.plans(parse)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

CPUINFO = """processor\t: 0
vendor_id\t: GenuineIntel
cpu family\t: 6
model\t\t: 85
model name\t: Test Xeon
stepping\t: 7
flags\t\t: fpu tsc sse2 ssse3 sse4_1 sse4_2 popcnt avx rdtscp constant_tsc

processor\t: 1
vendor_id\t: OtherVendor
"""


def tsc_khz():
    """The counter's rate in kHz as the kernel calibrated it, where it shows it."""
    try:
        with open("/sys/devices/system/cpu/cpu0/tsc_freq_khz") as source:
            return int(source.read())
    except (OSError, ValueError):
        return None


class RealCalibration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.output = subprocess.run([CALIBRATE], capture_output=True, text=True, check=True).stdout
        cls.calibration = calibrate.parse_calibration(cls.output)

    def test_bound_to_cpu_0(self):
        self.assertTrue(self.output.startswith("calibration on CPU 0:"), self.output)
        self.assertEqual(self.calibration.cpu, 0)

    def test_bound_to_the_cpu_asked(self):
        online = os.sched_getaffinity(0) | {0}
        for cpu in sorted(online)[-1:] if len(online) > 1 else []:
            with self.subTest(cpu=cpu):
                done = subprocess.run(
                    [CALIBRATE, "--brief", "--cpu", str(cpu)],
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(f"calibration on CPU {cpu}:"), done.stdout)
                self.assertEqual(calibrate.parse_calibration(done.stdout).cpu, cpu)
        for wrong in ("64", "-1", "x", ""):
            with self.subTest(wrong=wrong):
                done = subprocess.run(
                    [CALIBRATE, "--cpu", wrong], capture_output=True, text=True, timeout=60
                )
                self.assertEqual((done.returncode, done.stdout), (2, ""))

    def test_ratio_and_spread(self):
        result = self.calibration
        self.assertEqual(result.problem, "")
        self.assertGreaterEqual(len(result.rounds), 3)
        self.assertTrue(result.minimum <= result.ratio <= result.maximum)
        self.assertEqual(result.minimum, min(result.rounds))
        # The spread is printed from the same rounds; two decimals of a
        # percentage of four-decimal values agree to well within 0.05.
        self.assertAlmostEqual(
            result.spread_percent,
            (result.maximum - result.minimum) / result.ratio * 100,
            delta=0.05,
        )

    def test_what_the_calibration_means(self):
        """Core cycles per tick times the counter's rate is the core's clock:
        it lies where processors' clocks lie. The counter's rate against the
        monotonic clock is the same in every round, however busy the machine,
        because the counter runs on whether the thread runs or not."""
        result = self.calibration
        self.assertTrue(0.5 < result.ratio < 3, result.ratio)
        self.assertTrue(400 < result.ratio * result.tsc_mhz < 6500, result.ratio * result.tsc_mhz)
        rates = [
            float(rate)
            for rate in re.findall(
                r"^round \d+: [\d.]+ core cycles per tick, counter ([\d.]+) MHz", self.output, re.M
            )
        ]
        self.assertEqual(len(rates), len(result.rounds))
        for rate in rates:
            self.assertAlmostEqual(rate / result.tsc_mhz, 1, delta=0.01, msg=(rate, result.tsc_mhz))
        # And the rate is the one the kernel measured the counter at, where it says.
        kernel_khz = tsc_khz()
        if kernel_khz:
            self.assertAlmostEqual(result.tsc_mhz * 1000 / kernel_khz, 1, delta=0.01)

    def test_brief(self):
        brief = calibrate.run_brief(CALIBRATE)
        self.assertEqual(brief.problem, "")
        self.assertAlmostEqual(brief.ratio, self.calibration.ratio, delta=0.3 * brief.ratio)
        self.assertAlmostEqual(brief.tsc_mhz / self.calibration.tsc_mhz, 1, delta=0.01)


# The fake counter's brief calibrations, one after another: run 1 lies
# between the first two, run 2 between the second and the third.
BRIEF_RATIOS = ["1.4500", "1.5500", "0.8500"]
# tavik's clocks in its two runs, every measurement alike: the first run has
# the fewer ticks, although its core cycles (1.00 x 1.5) are more than the
# second's (1.10 x 1.2).
RUN_CLOCKS = ["1.00", "1.10"]
FAKE_CALIBRATE = """#!/bin/sh
say() {{
    echo "calibration on CPU 0: chains of 2000000 dependent additions"
    echo "round 1: $1 core cycles per tick, counter 2400.00 MHz"
    echo "ratio: $1 (median of 1 rounds; min $1, max $1, spread 0.00%)"
    echo "counter rate: 2400.00 MHz"
}}
[ "$1" = --brief ] || {{ say 1.2500; exit 0; }}
count=$(cat "$0.count" 2>/dev/null || echo 0)
echo $((count + 1)) > "$0.count"
set -- {ratios}
shift "$count"
[ "$1" = fails ] && {{ echo "calibrate: no counter" >&2; exit 1; }}
say "$1"
"""
# tavik prints the output of its next run.
FAKE_TAVIK = """#!/bin/sh
count=$(cat "$0.count" 2>/dev/null || echo 0)
echo $((count + 1)) > "$0.count"
cat "$0.$count"
"""


def tavik_output(clocks):
    lines = [parse.WARMUP_MESSAGE, parse.START_MESSAGE]
    lines += [f"{m.label} {clocks} Clocks {float(clocks) / 2.4:.6f} ns" for m in PLANS.of["tavik"]]
    return "".join(line + "\n" for line in lines)


class PerRun(unittest.TestCase):
    def report_on_fake_counter(self, brief_ratios, run_clocks):
        """results.json and report.md of tavik's runs of run_clocks, each between
        brief calibrations that give brief_ratios in turn ("fails": one that ends
        with status 1)."""
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "builds", "gcc")
            os.makedirs(os.path.join(build, "bin"))
            programs = {
                "calibrate": FAKE_CALIBRATE.format(ratios=" ".join(brief_ratios)),
                "tavik": FAKE_TAVIK,
            }
            for run, clocks in enumerate(run_clocks):
                with open(os.path.join(build, "bin", f"tavik.{run}"), "w") as target:
                    target.write(tavik_output(clocks))
            for name, text in programs.items():
                path = os.path.join(build, "bin", name)
                with open(path, "w") as target:
                    target.write(text)
                os.chmod(path, 0o755)
            product_tables.write_build_table(build, parse.source_catalogue().products)
            out = os.path.join(folder, "report")
            done = subprocess.run(
                [
                    "/usr/bin/python3",
                    os.path.join(ROOT, "scripts", "report"),
                    "--builds",
                    os.path.dirname(build),
                    "--toolchains",
                    "gcc",
                    "--deliverables",
                    "tavik",
                    "--repeat",
                    str(len(run_clocks)),
                    "--out",
                    out,
                ],
                capture_output=True,
                text=True,
                stdin=subprocess.DEVNULL,
                timeout=120,
            )
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(os.path.join(out, "results.json")) as source:
                document = json.load(source)
            with open(os.path.join(out, "report.md")) as source:
                text = source.read()
        return document, text

    def test_each_run_between_two_calibrations_on_a_fake_counter(self):
        document, text = self.report_on_fake_counter(BRIEF_RATIOS, RUN_CLOCKS)
        calibrations = [r["calibration"] for r in document["runs"]]
        self.assertEqual(
            [(c["before"]["ratio"], c["after"]["ratio"]) for c in calibrations],
            [(1.45, 1.55), (1.55, 0.85)],
        )
        self.assertEqual([c["clock_moved"] for c in calibrations], [False, True])
        self.assertIn("tavik run 2 (58.3%)", text)
        for result in document["results"]:
            clocks = float(RUN_CLOCKS[result["run"] - 1])
            self.assertAlmostEqual(result["clocks_full"], clocks, delta=1e-5)
            self.assertAlmostEqual(
                result["core_cycles"], clocks * [1.5, 1.2][result["run"] - 1], delta=1e-5
            )
        for aggregate in document["aggregates"]:
            # Of the runs' core cycles, whichever run had the fewest ticks:
            # the minimum never lies above the median.
            self.assertAlmostEqual(aggregate["core_cycles_min"], 1.10 * 1.2, delta=1e-5)
            self.assertLessEqual(aggregate["core_cycles_min"], aggregate["core_cycles"]["median"])

    def test_a_run_whose_brief_calibration_failed_takes_the_other(self):
        cases = [("the one after", ["1.2500", "fails"]), ("the one before", ["fails", "1.2500"])]
        for name, ratios in cases:
            with self.subTest(name):
                document, _ = self.report_on_fake_counter(ratios, ["1.00"])
                for result in document["results"]:
                    self.assertAlmostEqual(result["core_cycles"], 1.25, delta=1e-5)


class MachineFacts(unittest.TestCase):
    def test_cpuinfo_of_the_first_processor(self):
        machine = calibrate.parse_cpuinfo(CPUINFO)
        self.assertEqual(
            (machine.vendor, machine.family, machine.model_number, machine.model),
            ("GenuineIntel", "6", "85", "Test Xeon"),
        )
        self.assertIn("constant_tsc", machine.flags_present)
        self.assertEqual(
            machine.flags_missing, ["avx2", "nonstop_tsc", "tsc_known_freq", "hypervisor"]
        )

    def test_cpu0_load_from_two_samples(self):
        before = calibrate.cpu_times("cpu  9 9 9 9\ncpu0 100 0 100 800 0 0 0\ncpu1 1 1 1 1\n")
        after = calibrate.cpu_times("cpu  9 9 9 9\ncpu0 130 0 120 850 0 0 0\ncpu1 1 1 1 1\n")
        self.assertEqual(calibrate.busy_percent(before, after), 50.0)

    def test_warnings(self):
        quiet = calibrate.Machine(
            flags_present=["constant_tsc", "nonstop_tsc"],
            governor="performance",
            busy_percent=1.0,
        )
        steady = calibrate.Calibration(ratio=1.0, spread_percent=0.1)
        cases = [
            ("nothing to warn of", {}, {}, []),
            ("scaling governor", {"governor": "powersave"}, {}, ["governor is 'powersave'"]),
            ("no cpufreq", {"governor": None}, {}, ["frequency scaling cannot be seen"]),
            (
                "no invariant counter",
                {"flags_present": ["constant_tsc"], "flags_missing": ["nonstop_tsc"]},
                {},
                ["no invariant time-stamp counter (nonstop_tsc missing)"],
            ),
            (
                "virtual machine",
                {"flags_present": ["constant_tsc", "nonstop_tsc", "hypervisor"]},
                {"hypervisor": "KVMKVMKVM"},
                ["a virtual machine (KVMKVMKVM)"],
            ),
            (
                "load on CPU 0",
                {"busy_percent": 40.0, "programs": ["stress", "make"]},
                {},
                [
                    "other load on CPU 0: 40% busy in the second before the runs (stress, make ran"
                    " there); the runs measure on CPU 0, so stop that load or move it"
                ],
            ),
            (
                "load on the CPU asked for",
                {"cpu": 5, "busy_percent": 40.0, "governor": None},
                {},
                [
                    "CPU 5 has no cpufreq interface",
                    "other load on CPU 5: 40% busy in the second before the runs; the runs measure"
                    " on CPU 5",
                ],
            ),
            (
                "scaling governor, what to do",
                {"governor": "ondemand"},
                {},
                ["cpupower frequency-set -g performance"],
            ),
            (
                "turbo",
                {},
                {"ratio": 1.33},
                [
                    "1.330 cycles per counter tick: counter clocks are not core cycles; use the"
                    " estimated core-cycle table"
                ],
            ),
            (
                "a core slower than the counter",
                {},
                {"ratio": 0.8},
                ["0.800 cycles per counter tick"],
            ),
            ("within the tolerance", {}, {"ratio": 0.99}, []),
            ("unsteady calibration", {}, {"spread_percent": 4.5}, ["spreads by 4.5%"]),
            (
                "no calibration",
                {},
                {"ratio": None, "problem": "no calibration program"},
                ["no calibration, so no core cycles: no calibration program"],
            ),
        ]
        for name, machine_changes, calibration_changes, expected in cases:
            with self.subTest(name):
                machine = calibrate.Machine(**{**quiet.__dict__, **machine_changes})
                calibration = calibrate.Calibration(**{**steady.__dict__, **calibration_changes})
                found = calibrate.warnings(machine, calibration)
                self.assertEqual(len(found), len(expected), found)
                for warning, text in zip(found, expected):
                    self.assertIn(text, warning)


if __name__ == "__main__":
    CALIBRATE = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

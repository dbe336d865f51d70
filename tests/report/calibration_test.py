"""usage: calibration_test.py CALIBRATE

The calibration program on this machine: bound to CPU 0, a ratio of core
cycles to counter ticks between 0.5 and 3, with its spread and the counter's
rate. Then the machine facts and the warnings drawn from them."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))

from reporting import calibrate  # noqa: E402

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
        before = calibrate.cpu0_times("cpu  9 9 9 9\ncpu0 100 0 100 800 0 0 0\ncpu1 1 1 1 1\n")
        after = calibrate.cpu0_times("cpu  9 9 9 9\ncpu0 130 0 120 850 0 0 0\ncpu1 1 1 1 1\n")
        self.assertEqual(calibrate.busy_percent(before, after), 50.0)

    def test_warnings(self):
        quiet = calibrate.Machine(
            flags_present=["constant_tsc", "nonstop_tsc"],
            governor="performance",
            cpu0_busy_percent=1.0,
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
                {"cpu0_busy_percent": 40.0, "cpu0_programs": ["stress", "make"]},
                {},
                [
                    "other load on CPU 0: 40% busy in the second before the runs (stress, make ran there);"
                    " the deliverables bind themselves to CPU 0, so stop that load or move it"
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
                    "1.330 cycles per counter tick: counter clocks are not core cycles; use the estimated core-cycle table"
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

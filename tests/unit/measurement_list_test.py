"""usage: measurement_list_test.py CMAKE

CMake's reader of the measurement list (variants/measurements.cmake) on the
list the build uses and on damaged copies of it: the list gives each plan's
measurements as JSON, and a line that is not an entry of the one form stops
the configure with a message naming the file and line."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READER = os.path.join(ROOT, "variants", "measurements.cmake")
LIST = os.path.join(ROOT, "kernels", "measurements.def")
GOOD = 'MEASUREMENT(sum_abs, abs, default, "abs    Unroll: default   :")'
EXTENDED = 'EXTENDED_MEASUREMENT(sum_abs_unroll0, abs, unroll0, "abs    Unroll(0)         :")'

# (what is wrong, the list's lines, what the configure says)
DAMAGED = [
    ("an unknown macro", [GOOD, GOOD.replace("MEASUREMENT", "MEASURE")], ":2: not a measurement"),
    ("a missing field", [GOOD.replace("abs, default", "default")], ":1: not a measurement"),
    ("no blank after a comma", [GOOD.replace(", abs", ",abs")], ":1: not a measurement"),
    ("two entries on a line", [GOOD + " " + GOOD], ":1: not a measurement"),
    ("a label not quoted", [GOOD.replace('"', "")], ":1: not a measurement"),
    ("a quote in the label", [GOOD.replace("abs   ", 'abs "  ')], ":1: not a measurement"),
    ("a semicolon in the label", [GOOD.replace("abs   ", "abs;  ")], ":1: not a measurement"),
    ("a kernel of another name", [GOOD.replace("sum_abs", "abs_sum")], ":1: not a measurement"),
    ("a short label", [GOOD.replace("default   ", "default")], ":1: the label"),
    ("a label without its colon", [GOOD.replace("   :", "    ")], ":1: the label"),
    ("basic after extended", [EXTENDED, GOOD], ":2: a MEASUREMENT after"),
    ("no basic plan", ["// nothing", EXTENDED], "no MEASUREMENT"),
]


def read(cmake, lines):
    """The configure's status and output reading a list of lines."""
    with tempfile.TemporaryDirectory() as folder:
        listed = os.path.join(folder, "measurements.def")
        with open(listed, "w") as file:
            file.write("".join(line + "\n" for line in lines))
        script = os.path.join(folder, "read.cmake")
        with open(script, "w") as file:
            file.write(
                f"include({READER})\ntavik_read_measurements({listed})\n"
                'message("${TAVIK_MEASUREMENTS_basic}")\n'
                'message("${TAVIK_MEASUREMENTS_extended}")\n'
            )
        done = subprocess.run(
            [cmake, "-P", script], capture_output=True, text=True, timeout=60, check=False
        )
        return done.returncode, done.stderr


class MeasurementList(unittest.TestCase):
    def test_the_build_s_list(self):
        with open(LIST) as file:
            status, output = read(CMAKE, file.read().splitlines())
        self.assertEqual(status, 0, output)
        basic, extended = (json.loads(line) for line in output.splitlines())
        self.assertEqual(extended[: len(basic)], basic)
        self.assertEqual((len(basic), len(extended)), (4, 12))
        self.assertEqual(
            extended[4],
            {
                "label": "_abs64 Unroll(0)         :",
                "function": "_abs64",
                "kernel": "sum_abs64_unroll0",
                "group": "unroll0",
            },
        )

    def test_damaged_lists_stop_the_configure(self):
        for fault, lines, message in DAMAGED:
            with self.subTest(fault=fault):
                status, output = read(CMAKE, lines)
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, " ".join(output.split()))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[0])
    CMAKE = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

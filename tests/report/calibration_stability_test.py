"""usage: calibration_stability_test.py

scripts/calibration-stability on fake calibration programs: bad options, a
program that prints garbage or terminal controls, hangs or is a folder, and
a console closed early, each ending with one line and its status."""

import os
import subprocess
import tempfile
import unittest

from fake_builds import CALIBRATION, ROOT, write_program


class CalibrationStability(unittest.TestCase):
    def test_bad_runs_and_bad_output_end_with_one_line(self):
        with tempfile.TemporaryDirectory() as folder:
            garbage = os.path.join(folder, "garbage")
            write_program(garbage, "#!/bin/sh\nprintf 'round 1: \\377\\376\\n'\n")
            # Clears the screen, were it printed raw.
            controls = os.path.join(folder, "controls")
            write_program(controls, "#!/bin/sh\nprintf 'round 1: \\033[2J\\n'\n")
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
                    ["--program", controls],
                    1,
                    "run 1: the calibration's output lacks its summary: round 1: \\x1b[2J",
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


if __name__ == "__main__":
    unittest.main()

"""usage: lock_test.py

The CPU 0 lock that the report's runs and the tests take in turns: a report
waits for it before each run and passes it to no child; a test waits while
it is held, up to its whole limit."""

import fcntl
import os
import subprocess
import sys
import tempfile
import time
import unittest

from fake_builds import (
    TAVIK_CLOCKS,
    good_build,
    plan_output,
    private_cpu0_lock,
    report_command,
    script,
    wait_for,
    write_program,
)

CPU0_LOCK = private_cpu0_lock()


class Cpu0Lock(unittest.TestCase):
    def test_each_run_waits_for_cpu0_and_no_child_holds_the_lock(self):
        with tempfile.TemporaryDirectory() as folder:
            builds = os.path.join(folder, "builds")
            good_build(os.path.join(builds, "gcc", "bin"))
            descriptors = os.path.join(folder, "descriptors")
            write_program(
                os.path.join(builds, "gcc", "bin", "tavik"),
                script(
                    f"ls -l /proc/$$/fd/ > {descriptors}\n"
                    f"cat <<'EOF'\n{plan_output('tavik', TAVIK_CLOCKS)}EOF"
                ),
            )
            lock = os.open(CPU0_LOCK.name, os.O_RDONLY)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                process = subprocess.Popen(
                    report_command(
                        builds, os.path.join(folder, "report"), "--deliverables", "tavik"
                    ),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                wait_for(process, f"    CPU 0 is taken by pid {os.getpid()} (")
                time.sleep(1)
                self.assertFalse(os.path.exists(descriptors), "tavik ran while CPU 0 was taken")
            finally:
                os.close(lock)
            console, errors = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 0, errors)
            self.assertRegex(console, r"(?m)^    waited \d+\.\d s for CPU 0$")
            with open(descriptors) as listing:
                self.assertNotIn(CPU0_LOCK.name, listing.read())

    def test_a_test_waits_while_the_lock_is_held_up_to_its_whole_limit(self):
        taking = "import cpu0_lock\nwith cpu0_lock.holding(): print('held')"
        # name, how long this test holds the lock, the other test's whole limit, what it says
        cases = [
            (
                "released in time",
                1,
                30,
                "held\n",
                rf"^cpu0_lock: CPU 0 is taken by pid {os.getpid()} \(.*\): waiting for it\n"
                r"cpu0_lock: waited \d+\.\d s for CPU 0\n$",
            ),
            (
                "held beyond the limit",
                30,
                1,
                "",
                rf"CPU 0 is still taken by pid {os.getpid()} \(.*\) after 1 s of waiting, the"
                r" whole 1 s that this test may wait for it: giving up\n$",
            ),
        ]
        for name, held, limit, output, said in cases:
            with self.subTest(name):
                lock = os.open(CPU0_LOCK.name, os.O_RDONLY)
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    process = subprocess.Popen(
                        [sys.executable, "-c", taking],
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        text=True,
                        env=dict(os.environ, TAVIK_CPU0_WAIT_SECONDS=str(limit)),
                    )
                    try:
                        process.wait(held)
                    except subprocess.TimeoutExpired:
                        pass
                finally:
                    os.close(lock)
                console, errors = process.communicate(timeout=60)
                self.assertEqual(console, output)
                self.assertRegex(errors, said)


if __name__ == "__main__":
    unittest.main()

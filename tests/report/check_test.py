"""usage: check_test.py

The machine check's items on small trees of /sys and /proc files: what each
says of a well-prepared and of an unprepared machine, and the command that
fixes it; the reading of /proc/interrupts and /proc/stat. Then
scripts/run --check on this machine: every item, before anything is built
(CMake, Ninja, the compilers and apt-get are never called), and its refusal of a CPU that is
not there."""

import os
import subprocess
import tempfile
import unittest

from reporting.machine import check

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")

Sample = check.Sample
IDLE = Sample({}, {})
ITEMS = ["governor", "boost", "isolation", "interrupts", "siblings", "ASLR", "counters", "VM"]

# name, files (relative to a fresh root), the item as made there, ok, a text
# that its state holds, a text that its fix holds ("" for none)
CASES = [
    (
        "governor powersave",
        {"cpu/cpu5/cpufreq/scaling_governor": "powersave\n"},
        lambda root: check.governor_item(5, f"{root}/cpu"),
        False,
        "CPU 5: powersave",
        "cpupower -c 5 frequency-set -g performance",
    ),
    (
        "governor performance",
        {"cpu/cpu5/cpufreq/scaling_governor": "performance\n"},
        lambda root: check.governor_item(5, f"{root}/cpu"),
        True,
        "CPU 5: performance",
        "",
    ),
    (
        "no cpufreq",
        {},
        lambda root: check.governor_item(5, f"{root}/cpu"),
        None,
        "no cpufreq interface",
        "",
    ),
    (
        "boost on",
        {"cpu/cpufreq/boost": "1\n"},
        lambda root: check.boost_item(f"{root}/cpu"),
        False,
        "on",
        "echo 0 > {root}/cpu/cpufreq/boost",
    ),
    (
        "boost off",
        {"cpu/cpufreq/boost": "0\n"},
        lambda root: check.boost_item(f"{root}/cpu"),
        True,
        "off",
        "",
    ),
    (
        "turbo on (intel_pstate)",
        {"cpu/intel_pstate/no_turbo": "0\n"},
        lambda root: check.boost_item(f"{root}/cpu"),
        False,
        "on (intel_pstate)",
        "echo 1 > {root}/cpu/intel_pstate/no_turbo",
    ),
    (
        "isolated and tickless",
        {"cpu/isolated": "4-5\n", "cpu/nohz_full": "4-5\n"},
        lambda root: check.isolation_item(5, f"{root}/cpu"),
        True,
        "isolcpus 4-5, nohz_full 4-5: CPU 5 is isolated",
        "",
    ),
    (
        "isolated, but ticking",
        {"cpu/isolated": "5\n", "cpu/nohz_full": "\n"},
        lambda root: check.isolation_item(5, f"{root}/cpu"),
        False,
        "nohz_full none: CPU 5 is not isolated",
        "isolcpus=5 nohz_full=5 rcu_nocbs=5",
    ),
    (
        "another CPU isolated",
        {"cpu/isolated": "3\n", "cpu/nohz_full": "3\n"},
        lambda root: check.isolation_item(5, f"{root}/cpu"),
        False,
        "CPU 5 is not isolated",
        "isolcpus=5 nohz_full=5 rcu_nocbs=5",
    ),
    (
        "CPU 0",
        {"cpu/isolated": "\n"},
        lambda root: check.isolation_item(0, f"{root}/cpu"),
        False,
        "CPU 0 is never isolated",
        "scripts/run --cpu N",
    ),
    (
        "interrupts",
        {},
        lambda root: check.interrupts_item(5, Sample({"LOC": 250, "IRQ 24 (eth0)": 9}, {})),
        False,
        "CPU 5 handled 259 in the last second: LOC 250, IRQ 24 (eth0) 9",
        "smp_affinity_list",
    ),
    (
        "a quiet CPU",
        {},
        lambda root: check.interrupts_item(5, Sample({"LOC": 1}, {})),
        True,
        "CPU 5 handled 1 in the last second",
        "",
    ),
    (
        "a busy sibling",
        {"cpu/cpu5/topology/thread_siblings_list": "5,13\n"},
        lambda root: check.siblings_item(5, Sample({}, {13: 48.0}), f"{root}/cpu"),
        False,
        "CPU 5 shares its core with CPU 13 (48% busy)",
        "echo 0 > {root}/cpu/cpu13/online",
    ),
    (
        "an idle sibling",
        {"cpu/cpu5/topology/thread_siblings_list": "5,13\n"},
        lambda root: check.siblings_item(5, Sample({}, {13: 1.0}), f"{root}/cpu"),
        True,
        "CPU 13 (1% busy)",
        "",
    ),
    (
        "no sibling",
        {"cpu/cpu5/topology/thread_siblings_list": "5\n"},
        lambda root: check.siblings_item(5, IDLE, f"{root}/cpu"),
        True,
        "no sibling thread",
        "",
    ),
    (
        "ASLR on",
        {"proc/sys/kernel/randomize_va_space": "2\n"},
        lambda root: check.aslr_item(f"{root}/proc"),
        False,
        "on (randomize_va_space 2)",
        "sysctl -w kernel.randomize_va_space=0",
    ),
    (
        "ASLR off",
        {"proc/sys/kernel/randomize_va_space": "0\n"},
        lambda root: check.aslr_item(f"{root}/proc"),
        True,
        "off",
        "",
    ),
    (
        "counters",
        {"bus/event_source/devices/cpu/type": "4\n", "proc/sys/kernel/perf_event_paranoid": "2\n"},
        lambda root: check.counters_item(set(), "", root, f"{root}/proc"),
        True,
        "available (cpu; perf_event_paranoid 2)",
        "",
    ),
    (
        "counters withheld from users",
        {"bus/event_source/devices/cpu/type": "4\n", "proc/sys/kernel/perf_event_paranoid": "3\n"},
        lambda root: check.counters_item(set(), "", root, f"{root}/proc"),
        False,
        "perf_event_paranoid 3",
        "sysctl -w kernel.perf_event_paranoid=2",
    ),
    (
        "counters left out at boot",
        {"bus/event_source/devices/software/type": "1\n"},
        lambda root: check.counters_item(
            {"hypervisor"}, "quiet initcall_blacklist=init_hw_perf_events", root, f"{root}/proc"
        ),
        False,
        "the kernel was started with initcall_blacklist=init_hw_perf_events",
        "remove initcall_blacklist=init_hw_perf_events",
    ),
    (
        "counters withheld by the hypervisor",
        {},
        lambda root: check.counters_item({"hypervisor"}, "quiet", root, f"{root}/proc"),
        False,
        "no hardware counter driver",
        "pmu=on",
    ),
    (
        "a VM",
        {"hypervisor/type": "xen\n"},
        lambda root: check.vm_item({"hypervisor"}, root),
        False,
        "yes (xen)",
        "bare metal",
    ),
    (
        "bare metal",
        {},
        lambda root: check.vm_item(set(), root),
        True,
        "no",
        "",
    ),
]

INTERRUPTS = """           CPU0       CPU1       CPU2
  24:          7          0         12   PCI-MSIX-0000:00:04.0   0-edge      eth0
 NMI:          0          0          0   Non-maskable interrupts
 LOC:     100000       2000        300   Local timer interrupts
 ERR:          0
"""
STAT = """cpu  10 0 10 100 0 0 0 0 0 0
cpu0 5 0 5 50 0 0 0 0 0 0
cpu1 5 0 5 50 0 0 0 0 0 0
intr 1 2 3
"""


class Items(unittest.TestCase):
    def test_each_item_on_a_prepared_and_an_unprepared_machine(self):
        for name, files, make, ok, state, fix in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as target:
                        target.write(text)
                item = make(root)
                self.assertIs(item.ok, ok, item)
                self.assertIn(state, item.state)
                if fix:
                    self.assertIn(fix.format(root=root), item.fix)
                else:
                    self.assertEqual(item.fix, "")

    def test_interrupts_per_source_of_one_cpu(self):
        self.assertEqual(
            check.interrupt_counts(INTERRUPTS, 2),
            {"IRQ 24 (eth0)": 12, "NMI": 0, "LOC": 300},
        )
        self.assertEqual(check.interrupt_counts(INTERRUPTS, 7), {})

    def test_busy_and_total_time_per_cpu(self):
        self.assertEqual(check.busy_times(STAT), {0: (10, 60), 1: (10, 60)})

    def test_cpu_lists(self):
        for text, cpus in [("0-3,7\n", {0, 1, 2, 3, 7}), ("\n", set()), ("5", {5}), ("x", set())]:
            with self.subTest(text=text):
                self.assertEqual(check.cpu_set(text), cpus)


class Command(unittest.TestCase):
    def run_check(self, *options):
        """scripts/run --check, where CMake, Ninja and the compilers note
        each call; the calls noted."""
        with tempfile.TemporaryDirectory() as tools:
            called = os.path.join(tools, "called")
            for tool in ("cmake", "ninja", "g++-12", "clang++-19", "apt-get"):
                with open(os.path.join(tools, tool), "w") as program:
                    program.write(f'#!/bin/sh\necho "{tool} $*" >> {called}\nexit 1\n')
                os.chmod(os.path.join(tools, tool), 0o755)
            done = subprocess.run(
                [os.path.join(ROOT, "scripts", "run"), "--check", *options],
                capture_output=True,
                text=True,
                stdin=subprocess.DEVNULL,
                env={**os.environ, "PATH": tools + ":" + os.environ["PATH"]},
                timeout=60,
            )
            return done, open(called).read() if os.path.exists(called) else ""

    def test_prints_each_item_and_builds_nothing(self):
        cpu = os.cpu_count() - 1
        done, called = self.run_check("--cpu", str(cpu))
        self.assertEqual((done.returncode, done.stderr, called), (0, "", ""))
        lines = done.stdout.splitlines()
        self.assertEqual(
            lines[0],
            f"The machine's state for measuring on CPU {cpu} (ok / fix / ?: cannot be told here):",
        )
        items = []  # verdict, name, whether a fix follows
        for line in lines[1:]:
            if line.strip().startswith("to fix: "):
                items[-1][2] = True
            else:
                items.append([*line.split()[:2], False])
        self.assertEqual([name for _, name, _ in items], ITEMS)
        for verdict, name, fixed in items:
            with self.subTest(item=name):
                self.assertIn(verdict, ("ok", "fix", "?"))
                self.assertEqual(fixed, verdict == "fix")

    def test_refuses_a_cpu_that_is_not_there(self):
        done, called = self.run_check("--cpu", "64")
        self.assertEqual(called, "")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, "")
        self.assertIn("--cpu", done.stderr)


if __name__ == "__main__":
    unittest.main()

"""The calibration of core cycles per time-stamp-counter tick, and the facts
about the machine that a performance engineer must see beside the figures."""

import os
import re
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from . import lock
from ..reading import parse
from ..runs import run
from ..errors import ReportError
from ..reading.number_text import read_number

FLAGS_THAT_MATTER = [
    "sse2",
    "ssse3",
    "sse4_1",
    "sse4_2",
    "popcnt",
    "avx",
    "avx2",
    "rdtscp",
    "constant_tsc",
    "nonstop_tsc",
    "tsc_known_freq",
    "hypervisor",
]
INVARIANT_TSC_FLAGS = ["constant_tsc", "nonstop_tsc"]
BUSY_LIMIT_PERCENT = 5.0
RATIO_TOLERANCE = 0.02
SPREAD_LIMIT_PERCENT = 3.0
GOVERNOR = "/sys/devices/system/cpu/cpu{cpu}/cpufreq/scaling_governor"
# The calibration takes a second or two; a minute means it is stuck.
TIMEOUT_SECONDS = 60.0
# The brief one beside each run takes a tenth of a second.
BRIEF_TIMEOUT_SECONDS = 10.0


@dataclass
class Calibration:
    ratio: float | None = None
    minimum: float | None = None
    maximum: float | None = None
    spread_percent: float | None = None
    tsc_mhz: float | None = None
    rounds: list = field(default_factory=list)
    hypervisor: str = ""
    problem: str = ""
    # The program ran but printed what cannot be read: a failure, not a
    # calibration that is missing.
    damaged: bool = False
    cpu: int | None = None  # the CPU it measured on, as its output names it


@dataclass
class Machine:
    model: str = ""
    vendor: str = ""
    family: str = ""
    model_number: str = ""
    stepping: str = ""
    flags_present: list = field(default_factory=list)
    flags_missing: list = field(default_factory=list)
    governor: str | None = None
    # The CPU the runs measured on, how busy it was in the second before
    # them, and the programs that ran there in that second, busiest first.
    cpu: int = 0
    busy_percent: float | None = None
    programs: list = field(default_factory=list)


# What the calibration may give: a ratio of core cycles per tick, a counter
# rate, a spread; beyond these bounds its output is damaged.
RATIO_BOUNDS = (0.01, 100.0)
MHZ_BOUNDS = (1.0, 1e6)
SPREAD_BOUNDS = (0.0, 1e4)
# As many CPUs as the programs' affinity mask holds.
CPU_LIMIT = 63


def parse_calibration(text: str) -> Calibration:
    calibration = Calibration()
    rounds = re.findall(r"^round \d+: (\S+) core cycles", text, re.M)
    summary = re.search(
        r"^ratio: (\S+) \(median of \d+ rounds; min (\S+), max (\S+), spread (\S+)%\)",
        text,
        re.M,
    )
    rate = re.search(r"^counter rate: (\S+) MHz", text, re.M)
    hypervisor = re.search(r"^hypervisor: (.*)$", text, re.M)
    on_cpu = re.search(r"^calibration on CPU (\S+):", text, re.M)
    if not summary or not rate or not rounds:
        calibration.problem = "the calibration's output lacks its summary: " + parse.quote(
            text.strip()[-200:]
        )
        calibration.damaged = True
        return calibration
    ratio, least, most, spread = summary.groups()
    try:
        calibration.rounds = [read_number(r, "a round's ratio", *RATIO_BOUNDS) for r in rounds]
        calibration.ratio = read_number(ratio, "ratio", *RATIO_BOUNDS)
        calibration.minimum = read_number(least, "min", *RATIO_BOUNDS)
        calibration.maximum = read_number(most, "max", *RATIO_BOUNDS)
        calibration.spread_percent = read_number(spread, "spread", *SPREAD_BOUNDS)
        calibration.tsc_mhz = read_number(rate[1], "counter rate", *MHZ_BOUNDS)
        if on_cpu:
            calibration.cpu = read_number(on_cpu[1], "CPU", 0, CPU_LIMIT, whole=True)
    except ReportError as error:
        return Calibration(problem=f"the calibration's output is damaged: {error}", damaged=True)
    calibration.hypervisor = hypervisor[1] if hypervisor else ""
    return calibration


def cpu_arguments(cpu: int | None) -> list[str]:
    """What binds a program measuring the core to cpu (None: its own CPU 0)."""
    return [] if cpu is None else ["--cpu", str(cpu)]


def run_calibration(
    program: str | None,
    timeout: float = TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] = lambda line: None,
    cpu: int | None = None,
) -> Calibration:
    if not program or not os.path.exists(program):
        return Calibration(problem=f"no calibration program ({program or 'no Linux build'})")
    done, problem = run.run_tool([program, *cpu_arguments(cpu)], timeout, on_wait)
    if problem:
        return Calibration(problem=problem)
    return parse_calibration(done.output)


@dataclass
class Brief:
    """A brief calibration just before or just after a run."""

    ratio: float | None = None
    tsc_mhz: float | None = None
    problem: str = ""


def run_brief(
    program: str | None,
    timeout: float = BRIEF_TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] = lambda line: None,
    cpu: int | None = None,
) -> Brief:
    """The Brief calibration that program --brief gives, or its problem."""
    if not program:
        return Brief(problem="no calibration program")
    done, problem = run.run_tool([program, "--brief", *cpu_arguments(cpu)], timeout, on_wait)
    if problem:
        return Brief(problem=problem)
    found = parse_calibration(done.output)
    if found.problem:
        return Brief(problem=f"{program} --brief {found.problem}")
    return Brief(found.ratio, found.tsc_mhz)


@dataclass(frozen=True)
class RunFigures:
    """A run's calibration: core cycles per tick, the counter's rate in MHz,
    how far the ratio moved between the Briefs around it in percent, and the
    highest ratio timed in the run (None: the ratio)."""

    ratio: float | None
    tsc_mhz: float | None
    moved_percent: float | None
    highest_ratio: float | None = None


def run_figures(before: Brief | None, after: Brief | None) -> RunFigures:
    """A run's RunFigures from the Briefs around it: the mean ratio and
    counter rate of those that worked, how far the ratio moved between them
    (None without both) and the higher ratio."""
    known = [
        (b.ratio, b.tsc_mhz)
        for b in (before, after)
        if b and not b.problem and b.ratio is not None and b.tsc_mhz is not None
    ]
    if not known:
        return RunFigures(None, None, None)
    ratio = sum(r for r, _ in known) / len(known)
    mhz = sum(m for _, m in known) / len(known)
    moved = abs(known[1][0] - known[0][0]) / ratio * 100 if len(known) == 2 else None
    return RunFigures(ratio, mhz, moved, max(r for r, _ in known))


def parse_cpuinfo(text: str) -> Machine:
    """The first processor's entry of /proc/cpuinfo."""
    entry: dict[str, str] = {}
    for line in text.splitlines():
        if not line.strip():
            if entry:
                break
            continue
        key, _, value = line.partition(":")
        entry[key.strip()] = value.strip()
    flags = entry.get("flags", "").split()
    return Machine(
        model=entry.get("model name", ""),
        vendor=entry.get("vendor_id", ""),
        family=entry.get("cpu family", ""),
        model_number=entry.get("model", ""),
        stepping=entry.get("stepping", ""),
        flags_present=[flag for flag in FLAGS_THAT_MATTER if flag in flags],
        flags_missing=[flag for flag in FLAGS_THAT_MATTER if flag not in flags],
    )


def cpu_times(stat_text: str, cpu: int = 0) -> tuple[int, int] | None:
    """(busy, total) jiffies of a CPU from /proc/stat."""
    for line in stat_text.splitlines():
        if line.startswith(f"cpu{cpu} "):
            values = [int(value) for value in line.split()[1:]]
            idle = values[3] + (values[4] if len(values) > 4 else 0)
            return sum(values) - idle, sum(values)
    return None


def busy_percent(before: tuple[int, int] | None, after: tuple[int, int] | None) -> float | None:
    if not before or not after or after[1] == before[1]:
        return None
    return 100.0 * (after[0] - before[0]) / (after[1] - before[1])


def read_text(path: str) -> str | None:
    try:
        with open(path) as source:
            return source.read()
    except OSError:
        return None


def task_times() -> dict[tuple[str, str], tuple[str, int, int]]:
    """For every thread: (its program's name, the CPU it ran on last, its
    user and system ticks), by (pid, tid)."""
    found = {}
    for pid in (name for name in os.listdir("/proc") if name.isdigit()):
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            text = read_text(f"/proc/{pid}/task/{tid}/stat") or ""
            name, _, rest = text.partition(" (")[2].rpartition(") ")
            fields = rest.split()
            # From the state (the third field) on: utime is the 14th, stime
            # the 15th, the last CPU the 39th.
            if len(fields) > 36:
                found[(pid, tid)] = (name, int(fields[36]), int(fields[11]) + int(fields[12]))
    return found


def cpu_programs(
    before: dict[tuple[str, str], tuple[str, int, int]],
    after: dict[tuple[str, str], tuple[str, int, int]],
    asked: int = 0,
    limit: int = 3,
) -> list[str]:
    """The names of the programs whose threads ran on CPU asked between two
    task_times samples, busiest first."""
    ticks: dict[str, int] = {}
    for key, (name, cpu, total) in after.items():
        spent = total - before.get(key, (name, cpu, total))[2]
        if cpu == asked and spent > 0:
            ticks[name] = ticks.get(name, 0) + spent
    return sorted(ticks, key=lambda name: -ticks[name])[:limit]


def observe_machine(
    cpu: int = 0,
    sample_seconds: float = 1.0,
    on_wait: Callable[[str], None] = lambda line: None,
) -> Machine:
    """The machine, with the load on the CPU the runs measure on, sampled
    while the CPU 0 lock is held, so that the report's own runs and the
    tests' (which take it) are not counted as other load."""
    machine = parse_cpuinfo(read_text("/proc/cpuinfo") or "")
    governor = read_text(GOVERNOR.format(cpu=cpu))
    machine.governor = governor.strip() if governor else None
    machine.cpu = cpu
    with lock.holding(on_wait):
        before = cpu_times(read_text("/proc/stat") or "", cpu)
        tasks = task_times()
        time.sleep(sample_seconds)
        after = cpu_times(read_text("/proc/stat") or "", cpu)
        machine.programs = cpu_programs(tasks, task_times(), cpu)
    machine.busy_percent = busy_percent(before, after)
    return machine


def warnings(machine: Machine, calibration: Calibration) -> list[str]:
    found: list[str] = []
    if machine.governor is None:
        found.append(
            f"frequency scaling cannot be seen: CPU {machine.cpu} has no cpufreq interface"
            " (a virtual machine, or the firmware sets the clock): read the figures in core cycles,"
            f" which the clock timed around every measurement's calls measures on CPU"
            f" {machine.cpu} as it runs"
        )
    elif machine.governor != "performance":
        found.append(
            f"frequency scaling: CPU {machine.cpu}'s governor is '{machine.governor}', not"
            " 'performance':"
            " set it with cpupower frequency-set -g performance (package linux-cpupower) and run"
            " again"
        )
    missing = [flag for flag in INVARIANT_TSC_FLAGS if flag in machine.flags_missing]
    if missing:
        found.append(
            "no invariant time-stamp counter (" + ", ".join(missing) + " missing):"
            " its ticks need not keep one rate; compare the nanosecond figures, not the clocks"
        )
    if "hypervisor" in machine.flags_present:
        name = f" ({calibration.hypervisor})" if calibration.hypervisor not in ("", "none") else ""
        found.append(
            f"a virtual machine{name}: the host shares the processor and may virtualise the"
            " counter, so the figures hold for this guest only; measure on the host itself to"
            " compare processors"
        )
    if machine.busy_percent is not None and machine.busy_percent > BUSY_LIMIT_PERCENT:
        running = f" ({', '.join(machine.programs)} ran there)" if machine.programs else ""
        found.append(
            f"other load on CPU {machine.cpu}: {machine.busy_percent:.0f}% busy in the second"
            f" before the runs{running}; the runs measure on CPU {machine.cpu}, so stop that load"
            " or move it to other CPUs (taskset -p, a cpuset) and run again"
        )
    if calibration.problem:
        found.append("no calibration, so no core cycles: " + calibration.problem)
    elif calibration.ratio is not None and calibration.spread_percent is not None:
        if abs(calibration.ratio - 1) > RATIO_TOLERANCE:
            found.append(
                f"the core runs at {calibration.ratio:.3f} cycles per counter tick:"
                " counter clocks are not core cycles; use the estimated core-cycle table"
            )
        if calibration.spread_percent > SPREAD_LIMIT_PERCENT:
            found.append(
                f"the calibration spreads by {calibration.spread_percent:.1f}% between rounds:"
                " the core's clock moved while it ran; take the core-cycle figures as rough,"
                " or run again on a quieter machine"
            )
    return found

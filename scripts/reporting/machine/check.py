"""The machine's state for measuring on one CPU, each item with the command
that fixes it: the frequency governor and boost, whether the CPU is isolated
from the scheduler and the timer tick, the interrupts it handled in the last
second, its sibling threads and their load, address-space randomisation,
hardware performance counters, and whether this is a virtual machine.
scripts/run --check prints it; every report keeps it in its context."""

import os
import re
import stat
import time
from collections.abc import Iterable
from dataclasses import dataclass

SYS_CPU = "/sys/devices/system/cpu"
READ_LIMIT = 1 << 20
SAMPLE_SECONDS = 1.0
# Fewer than this many interrupts a second: the timer tick of a CPU that is
# not isolated alone brings a few hundred.
QUIET_INTERRUPTS = 50
IDLE_PERCENT = 5.0
GRUB = "GRUB_CMDLINE_LINUX in /etc/default/grub, then update-grub and a reboot"


@dataclass
class Item:
    name: str
    state: str
    ok: bool | None = None  # None: cannot be told here
    fix: str = ""


@dataclass(frozen=True)
class MachineCheck:
    """The items for measuring on cpu, and how many CPUs the machine has
    (None where the system does not say)."""

    cpu: int
    cpus: int | None
    items: tuple[Item, ...]


def read_text(path: str, limit: int = READ_LIMIT) -> str | None:
    """The text of a regular file (what /proc and /sys show), at most limit
    bytes; None where it is missing, unreadable or no regular file."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(descriptor, "rb") as source:
        if not stat.S_ISREG(os.fstat(source.fileno()).st_mode):
            return None
        try:
            return source.read(limit).decode(errors="replace")
        except OSError:
            return None


def first_line(path: str) -> str | None:
    text = read_text(path, 4096)
    return text.strip().splitlines()[0].strip() if text and text.strip() else None


def cpu_set(text: str | None) -> set[int]:
    """The CPUs of a list such as 1-3,7; an empty set for none."""
    found: set[int] = set()
    for part in (text or "").strip().split(","):
        if not part:
            continue
        low, _, high = part.partition("-")
        try:
            found.update(range(int(low), int(high or low) + 1))
        except ValueError:
            return set()
    return found


def cpu_list(cpus: Iterable[int]) -> str:
    """CPU numbers as ranges: 1-7,9."""
    ranges: list[list[int]] = []
    for cpu in sorted(cpus):
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in ranges)


def interrupt_counts(text: str | None, cpu: int) -> dict[str, int]:
    """Interrupts handled by cpu per source, from /proc/interrupts."""
    lines = (text or "").splitlines()
    if not lines:
        return {}
    column = lines[0].split().index(f"CPU{cpu}") if f"CPU{cpu}" in lines[0].split() else None
    counts: dict[str, int] = {}
    for line in lines[1:]:
        source, _, rest = line.partition(":")
        fields = rest.split()
        if column is None or len(fields) <= column or not fields[column].isdigit():
            continue
        name = source.strip()
        if name.isdigit():
            # A numbered line ends in the device's name.
            name = f"IRQ {name} ({fields[-1]})"
        counts[name] = int(fields[column])
    return counts


def busy_times(text: str | None) -> dict[int, tuple[int, int]]:
    """Busy and total jiffies per CPU, from /proc/stat."""
    found = {}
    for line in (text or "").splitlines():
        match = re.match(r"cpu(\d+) (.*)", line)
        if not match:
            continue
        values = [int(v) for v in match[2].split()[:8] if v.isdigit()]
        if len(values) >= 5:
            idle = values[3] + values[4]
            found[int(match[1])] = (sum(values) - idle, sum(values))
    return found


@dataclass
class Sample:
    interrupts: dict  # source -> interrupts on the CPU in the second
    busy_percent: dict  # CPU -> percent busy in the second


def sample(cpu: int, seconds: float = SAMPLE_SECONDS) -> Sample:
    before_interrupts = interrupt_counts(read_text("/proc/interrupts"), cpu)
    before_times = busy_times(read_text("/proc/stat"))
    time.sleep(seconds)
    after_interrupts = interrupt_counts(read_text("/proc/interrupts"), cpu)
    after_times = busy_times(read_text("/proc/stat"))
    interrupts = {
        source: count - before_interrupts.get(source, count)
        for source, count in after_interrupts.items()
        if count > before_interrupts.get(source, count)
    }
    busy = {}
    for number, (busy_after, total_after) in after_times.items():
        busy_before, total_before = before_times.get(number, (busy_after, total_after))
        if total_after > total_before:
            busy[number] = 100.0 * (busy_after - busy_before) / (total_after - total_before)
    return Sample(interrupts, busy)


def governor_item(cpu: int, root: str = SYS_CPU) -> Item:
    governor = first_line(f"{root}/cpu{cpu}/cpufreq/scaling_governor")
    if governor is None:
        return Item(
            "governor",
            f"CPU {cpu} has no cpufreq interface: its clock is set elsewhere"
            " (in a VM, by the host)",
        )
    return Item(
        "governor",
        f"CPU {cpu}: {governor}",
        governor == "performance",
        "" if governor == "performance" else f"cpupower -c {cpu} frequency-set -g performance",
    )


def boost_item(root: str = SYS_CPU) -> Item:
    boost = first_line(f"{root}/cpufreq/boost")
    if boost is not None:
        on = boost == "1"
        return Item(
            "boost",
            "on: the core's clock follows its temperature and its neighbours' load"
            if on
            else "off",
            not on,
            f"echo 0 > {root}/cpufreq/boost" if on else "",
        )
    no_turbo = first_line(f"{root}/intel_pstate/no_turbo")
    if no_turbo is not None:
        on = no_turbo == "0"
        return Item(
            "boost",
            "on (intel_pstate): the core's clock follows its temperature and its neighbours' load"
            if on
            else "off (intel_pstate)",
            not on,
            f"echo 1 > {root}/intel_pstate/no_turbo" if on else "",
        )
    return Item("boost", "not shown by this kernel (no cpufreq boost, no intel_pstate)")


def isolation_item(cpu: int, root: str = SYS_CPU) -> Item:
    isolated = cpu_set(read_text(f"{root}/isolated"))
    nohz = read_text(f"{root}/nohz_full")
    tickless = cpu_set(nohz)
    state = f"isolcpus {cpu_list(isolated) or 'none'}, nohz_full " + (
        (cpu_list(tickless) or "none") if nohz is not None else "not built into this kernel"
    )

    def fix(n: int | str) -> str:
        return f"isolcpus={n} nohz_full={n} rcu_nocbs={n} on the kernel's command line ({GRUB})"

    if cpu == 0:
        return Item(
            "isolation",
            f"{state}; CPU 0 is never isolated (it keeps the timer, most interrupts and the"
            " housekeeping)",
            False,
            f"measure on another CPU N with scripts/run --cpu N, N isolated: {fix('N')}",
        )
    alone = cpu in isolated and (cpu in tickless or nohz is None)
    return Item(
        "isolation",
        f"{state}: CPU {cpu} is " + ("isolated" if alone else "not isolated"),
        alone,
        "" if alone else fix(cpu),
    )


def interrupts_item(cpu: int, found: Sample) -> Item:
    total = sum(found.interrupts.values())
    busiest = sorted(found.interrupts.items(), key=lambda item: -item[1])[:4]
    quiet = total < QUIET_INTERRUPTS
    if quiet:
        fix = ""
    elif cpu == 0:
        fix = "measure on another CPU (scripts/run --cpu N): CPU 0 keeps the interrupts moved away"
    else:
        fix = (
            f"systemctl stop irqbalance; for irq in /proc/irq/[0-9]*; do echo 0 >"
            f" $irq/smp_affinity_list; done (the timer's share leaves with nohz_full={cpu})"
        )
    return Item(
        "interrupts",
        f"CPU {cpu} handled {total} in the last second"
        + (": " + ", ".join(f"{name} {count}" for name, count in busiest) if busiest else ""),
        quiet,
        fix,
    )


def siblings_item(cpu: int, found: Sample, root: str = SYS_CPU) -> Item:
    siblings = cpu_set(read_text(f"{root}/cpu{cpu}/topology/thread_siblings_list")) - {cpu}
    if not siblings:
        return Item("siblings", f"CPU {cpu} has no sibling thread on its core", True)
    loads = {s: found.busy_percent.get(s) for s in sorted(siblings)}
    idle = all(load is not None and load < IDLE_PERCENT for load in loads.values())
    return Item(
        "siblings",
        f"CPU {cpu} shares its core with "
        + ", ".join(
            f"CPU {s} ({'offline' if load is None else f'{load:.0f}% busy'})"
            for s, load in loads.items()
        ),
        idle,
        ""
        if idle
        else "; ".join(f"echo 0 > {root}/cpu{s}/online" for s in loads)
        + f" (or all of them: echo off > {root}/smt/control)",
    )


def aslr_item(proc: str = "/proc") -> Item:
    value = first_line(f"{proc}/sys/kernel/randomize_va_space")
    if value is None:
        return Item("ASLR", "not shown (/proc/sys/kernel/randomize_va_space)")
    off = value == "0"
    return Item(
        "ASLR",
        "off"
        if off
        else f"on (randomize_va_space {value}): stack and library addresses move"
        " from run to run",
        off,
        "" if off else "sysctl -w kernel.randomize_va_space=0 (or each run under setarch -R)",
    )


def counters_item(
    flags: set[str], command_line: str, sys_root: str = "/sys", proc: str = "/proc"
) -> Item:
    devices = f"{sys_root}/bus/event_source/devices"
    present = [d for d in ("cpu", "cpu_core", "cpu_atom") if os.path.isdir(f"{devices}/{d}")]
    if present:
        paranoid = first_line(f"{proc}/sys/kernel/perf_event_paranoid")
        allowed = paranoid is not None and paranoid.lstrip("-").isdigit() and int(paranoid) <= 2
        return Item(
            "counters",
            f"available ({', '.join(present)}; perf_event_paranoid {paranoid})",
            allowed,
            "" if allowed else "sysctl -w kernel.perf_event_paranoid=2",
        )
    why = "no hardware counter driver in " + devices
    if "initcall_blacklist=init_hw_perf_events" in command_line:
        why += " (the kernel was started with initcall_blacklist=init_hw_perf_events)"
        fix = "remove initcall_blacklist=init_hw_perf_events from the kernel's command line"
    elif "hypervisor" in flags:
        fix = "give the VM its host's counters (KVM: -cpu host,pmu=on; libvirt: <pmu state='on'/>)"
    else:
        fix = "a kernel with perf events (CONFIG_PERF_EVENTS) and the processor's PMU driver"
    return Item("counters", why, False, fix)


def vm_item(flags: set[str], sys_root: str = "/sys") -> Item:
    kind = first_line(f"{sys_root}/hypervisor/type") or first_line(
        f"{sys_root}/class/dmi/id/sys_vendor"
    )
    if "hypervisor" not in flags:
        return Item("VM", "no: the processor reports no hypervisor", True)
    return Item(
        "VM",
        "yes" + (f" ({kind})" if kind else "") + ": the host's load and steal time reach the"
        " figures, and counters may be withheld",
        False,
        "measure on bare metal the figures that are to be published",
    )


def processor_flags() -> set[str]:
    text = read_text("/proc/cpuinfo") or ""
    line = next((line for line in text.splitlines() if line.startswith("flags")), "")
    return set(line.partition(":")[2].split())


def check(cpu: int, seconds: float = SAMPLE_SECONDS) -> list[Item]:
    """The items for measuring on cpu, after a sample of seconds."""
    found = sample(cpu, seconds)
    flags = processor_flags()
    command_line = read_text("/proc/cmdline", 65536) or ""
    return [
        governor_item(cpu),
        boost_item(),
        isolation_item(cpu),
        interrupts_item(cpu, found),
        siblings_item(cpu, found),
        aslr_item(),
        counters_item(flags, command_line),
        vm_item(flags),
    ]


def machine_check(cpu: int) -> MachineCheck:
    """The items for measuring on cpu, for a report's context."""
    return MachineCheck(cpu, os.cpu_count(), tuple(check(cpu)))


def verdict(item: Item) -> str:
    return {True: "ok", False: "fix", None: "?"}[item.ok]


def text_lines(cpu: int, items: list[Item]) -> list[str]:
    """What --check prints: an item a line, and the fix below it."""
    lines = [f"The machine's state for measuring on CPU {cpu} (ok / fix / ?: cannot be told here):"]
    width = max(len(item.name) for item in items)
    for item in items:
        lines.append(f"  {verdict(item):3} {item.name:<{width}}  {item.state}")
        if item.fix:
            lines.append(f"      {'':<{width}}  to fix: {item.fix}")
    return lines


def context_lines(found: MachineCheck | None) -> list[str]:
    """The items for report.md's context, the fixes beside them."""
    if found is None:
        return []
    lines = [f"- machine check for CPU {found.cpu}:"]
    for item in found.items:
        lines.append(
            f"  - {verdict(item)} {item.name}: {item.state}"
            + (f" (to fix: `{item.fix}`)" if item.fix else "")
        )
    return lines

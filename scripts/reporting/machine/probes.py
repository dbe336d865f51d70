"""The probes of the core: each instruction's latency and throughput in core
cycles on the measuring CPU, as the program core-probes measures them, which bound the
kernels' loops (see reading/bounds.py)."""

import dataclasses
import re
from collections.abc import Callable

from . import calibrate
from ..reading import parse
from ..runs import run
from ..errors import ReportError
from ..reading.number_text import read_number

# The probes take a few seconds; half a minute means they are stuck.
TIMEOUT_SECONDS = 30.0
PROGRAM = "core-probes"
LINE = re.compile(r"^(latency|throughput) (\S+): (\S+) cycles, spread (\S+)%$")
ABSENT = re.compile(r"^absent (latency|throughput) (\S+): (.+)$")
# The probe of the empty loop: the rate of taken branches.
LOOP = "loop"
# More than any probe of this program measures, and less: a figure beyond is garbage.
MOST_CYCLES = 1000.0
LEAST_CYCLES = 0.001
MOST_SPREAD_PERCENT = 1e4


@dataclasses.dataclass
class Probe:
    cycles: float  # of one instruction: its latency, or the time it takes among many streams
    spread_percent: float

    @property
    def per_cycle(self) -> float:
        return 1.0 / self.cycles


@dataclasses.dataclass
class Probes:
    latency: dict[str, Probe] = dataclasses.field(default_factory=dict)
    throughput: dict[str, Probe] = dataclasses.field(default_factory=dict)
    absent: dict[str, str] = dataclasses.field(default_factory=dict)  # name -> why it was not run
    seconds: float | None = None
    problem: str = ""
    cpu: int | None = None  # the CPU they ran on, as their output names it
    # Lines that look like a figure but cannot be read, each with why.
    damaged: list[str] = dataclasses.field(default_factory=list)


def parse_probes(text: str) -> Probes:
    probes = Probes()
    on_cpu = re.search(r"^core probes on CPU (\S+):", text, re.M)
    if on_cpu:
        try:
            probes.cpu = read_number(on_cpu[1], "CPU", 0, calibrate.CPU_LIMIT, whole=True)
        except ReportError as error:
            probes.damaged.append(f"{parse.quote(on_cpu[0])} ({error})")
    for line in text.splitlines():
        found, absent = LINE.match(line), ABSENT.match(line)
        if found:
            kind, name, cycles, spread = found.groups()
            try:
                figure = Probe(
                    read_number(cycles, "cycles", LEAST_CYCLES, MOST_CYCLES),
                    read_number(spread, "spread", 0, MOST_SPREAD_PERCENT),
                )
            except ReportError as error:
                probes.damaged.append(f"{parse.quote(line)} ({error})")
                continue
            getattr(probes, kind)[name] = figure
        elif absent:
            probes.absent[absent[2]] = absent[3][:200]
    if not probes.latency and not probes.throughput:
        probes.problem = "the probes' output holds no figure: " + parse.quote(text.strip()[-200:])
    return probes


def run_probes(
    program: str | None,
    timeout: float = TIMEOUT_SECONDS,
    on_wait: Callable[[str], None] = lambda line: None,
    cpu: int | None = None,
) -> Probes:
    if not program:
        return Probes(problem="no probes of the core (no Linux build)")
    done, problem = run.run_tool([program, *calibrate.cpu_arguments(cpu)], timeout, on_wait)
    if problem:
        return Probes(problem=problem)
    probes = parse_probes(done.output)
    probes.seconds = done.seconds
    return probes

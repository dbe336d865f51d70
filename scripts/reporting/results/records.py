"""The results model: what one report measured, as results.json holds it
(see results.schema.json), in frozen records that the report fills, saving
writes and loading reads back; a field that older files lack holds None."""

from dataclasses import dataclass, field
from typing import Any

from ..judging import verdicts
from ..machine import calibrate, check, probes
from ..reading import parse
from ..reading.disassembly import Placement
from ..reading.parse import Cell

SCHEMA_VERSION = 2


@dataclass(frozen=True)
class Measured:
    """One result of one run, and the figures derived from it: counter
    clocks at full precision, estimated core cycles of its fastest call and
    the lower quartile of its calls (None without a calibration), and how
    widely its calls spread (None without calls)."""

    result: parse.Result
    clocks_full: float | None
    core_cycles: float | None
    quartile: float | None
    call_spread: float | None

    @property
    def cell(self) -> Cell:
        return self.result.cell

    @property
    def figure(self) -> float | None:
        """The verdicts' figure: the calls' lower quartile in core cycles;
        older files have only the fastest call's."""
        return self.quartile if self.quartile is not None else self.core_cycles


@dataclass(frozen=True)
class Swept:
    """One result of one run of the placement sweep: its printed figures
    and, where its calls were recorded, their lower quartile in core cycles
    and their spread."""

    label: str
    kernel: str
    clocks: float
    ns: float
    quartile: float | None = None
    call_spread: float | None = None


@dataclass(frozen=True)
class SweepRun:
    toolchain: str
    deliverable: str
    offset: int
    run: int
    outcome: str
    message: str
    results: tuple[Swept, ...]


@dataclass(frozen=True)
class LoopLimit:
    """The fewest core cycles per element that the probed core allows a
    loop, what sets it, and why there is none where there is none."""

    cycles_per_element: float | None
    cycles_per_iteration: float | None
    latency_cycles: float | None
    throughput_cycles: float | None
    bound: str
    problem: str

    @property
    def usable(self) -> float | None:
        """The cycles per element that a loop can be held to: a limit of 0
        would hold it to nothing, and is none."""
        return self.cycles_per_element or None


@dataclass(frozen=True)
class Loop:
    """A kernel's innermost loop as the report found it: the kernel's
    address and the kernels of the same code, the loop's head and its
    furthest branch back, its elements per iteration and how its index
    steps, a digest of its bytes, where it lies, llvm-mca's cycles per
    iteration and per element, why there is no loop, and its limit; None,
    or empty, where it is not known. A loop not found has no head."""

    toolchain: str
    deliverable: str
    kernel: str
    address: int | None
    same_code_as: tuple[str, ...]
    start: int | None
    end: int | None
    elements: int | None
    index_step: str
    code: str | None
    placement: Placement | None
    cycles_per_iteration: float | None
    cycles_per_element: float | None
    problem: str
    limit: LoopLimit | None

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.toolchain, self.deliverable, self.kernel)


@dataclass(frozen=True)
class FigureRange:
    """A cell's figures over its runs: the least, the median, the most, and
    how far the most lies above the least."""

    minimum: float
    median: float
    maximum: float
    spread_percent: float


@dataclass(frozen=True)
class RunStates:
    """A cell's runs in two groups apart by a gap wider than either's
    spread, and the words that say so."""

    low: tuple[float, ...]
    high: tuple[float, ...]
    text: str


@dataclass(frozen=True)
class PlacementRange:
    """A cell's clocks per element over the placement sweep: at today's
    placement, over every placement and run, and the least at each offset."""

    today: float
    minimum: float
    median: float
    maximum: float
    runs: int
    by_offset: dict[int, float]


@dataclass(frozen=True)
class Aggregate:
    """A cell over its runs: each figure's range, how widely its calls
    spread (the median over its runs), whether its runs spread too far or
    fall in two states, and its range over the placement sweep."""

    toolchain: str
    deliverable: str
    label: str
    kernel: str
    runs: int
    clocks: FigureRange
    ns: FigureRange
    clocks_full: FigureRange | None
    core_cycles: FigureRange | None
    core_cycles_min: float | None
    core_cycles_quartile: FigureRange | None
    call_spread: float | None
    flagged: bool
    states: RunStates | None
    placement: PlacementRange | None


@dataclass(frozen=True)
class RunCalibration:
    """The brief calibrations just before and just after a run, how far the
    ratio moved between them, and whether that is more than the run's cells
    spread."""

    before: calibrate.Brief | None
    after: calibrate.Brief | None
    moved_percent: float | None
    clock_moved: bool | None


@dataclass(frozen=True)
class Run:
    """One run of a deliverable: how it ended, how long it took, what it
    held while it measured (None: not read) and its calibrations."""

    toolchain: str
    deliverable: str
    run: int
    outcome: str
    message: str
    gate: str
    seconds: float | None
    bound_to_cpu0: bool | None
    cpus: tuple[int, ...] | None
    nice: int | None
    cpu_asked: int | None
    ran_on: int | None
    calibration: RunCalibration | None


@dataclass(frozen=True)
class ProbedCore:
    """The probes of the core: each instruction's latency and throughput,
    those not run and why, how long they took and why there are none."""

    latency: dict[str, probes.Probe]
    throughput: dict[str, probes.Probe]
    absent: dict[str, str]
    seconds: float | None
    problem: str


@dataclass(frozen=True)
class Results:
    """A results document; the machine check is the context's, kept apart
    from the rest of it, whose parts a report of several files reads."""

    context: dict[str, Any]
    measured: list[Measured]
    noise: verdicts.NoiseFloor | None = None
    sweep: list[SweepRun] = field(default_factory=list)
    loops: list[Loop] = field(default_factory=list)
    runs: list[Run] = field(default_factory=list)
    aggregates: list[Aggregate] = field(default_factory=list)
    probes: ProbedCore | None = None
    machine_check: check.MachineCheck | None = None

    @property
    def counter_mhz(self) -> float | None:
        calibration = self.context.get("calibration")
        mhz = calibration.get("tsc_mhz") if isinstance(calibration, dict) else None
        return float(mhz) if mhz else None

    @property
    def in_core_cycles(self) -> bool:
        return all(m.core_cycles is not None for m in self.measured)

    def runs_of(self, core: bool) -> dict[Cell, list[float]]:
        """Every run's figure per element by cell, in the files' order: the
        verdicts' figure in core cycles with core, counter clocks at full
        precision otherwise (rebuilt from the nanoseconds where the file
        has none)."""
        found: dict[Cell, list[float]] = {}
        for measured, clocks in zip(self.measured, self.full_clocks()):
            value = measured.figure if core else clocks
            if value is not None:
                found.setdefault(measured.cell, []).append(value)
        return found

    def full_clocks(self) -> list[float]:
        by_run: dict[tuple[str, str, int], list[int]] = {}
        for index, measured in enumerate(self.measured):
            r = measured.result
            by_run.setdefault((r.toolchain, r.deliverable, r.run), []).append(index)
        found = [0.0] * len(self.measured)
        for indices in by_run.values():
            runs = [self.measured[i] for i in indices]
            if all(m.clocks_full is not None for m in runs):
                full = [float(m.clocks_full or 0.0) for m in runs]
            else:
                full = verdicts.full_clocks(
                    [(m.result.clocks, m.result.ns) for m in runs], self.counter_mhz
                )
            for index, clocks in zip(indices, full):
                found[index] = clocks
        return found

    def ns_of(self) -> dict[Cell, list[float]]:
        found: dict[Cell, list[float]] = {}
        for measured in self.measured:
            found.setdefault(measured.cell, []).append(measured.result.ns)
        return found

    def call_spreads(self) -> dict[Cell, list[float]]:
        found: dict[Cell, list[float]] = {}
        for measured in self.measured:
            if measured.call_spread is not None:
                found.setdefault(measured.cell, []).append(measured.call_spread)
        return found

    def kernels(self) -> dict[Cell, str]:
        return {m.cell: m.result.kernel for m in self.measured if m.result.kernel}

    def swept(self) -> dict[Cell, dict[int, list[float]]]:
        """The sweep's figures by cell and then by offset, as the report
        judges them: the calls' lower quartile where they were recorded,
        counter clocks at full precision otherwise."""
        found: dict[Cell, dict[int, list[float]]] = {}
        for run in self.sweep:
            full = verdicts.full_clocks([(r.clocks, r.ns) for r in run.results], self.counter_mhz)
            for result, clocks in zip(run.results, full):
                value = (
                    result.quartile
                    if result.call_spread is not None and result.quartile
                    else clocks
                )
                key = Cell(run.toolchain, run.deliverable, result.label)
                found.setdefault(key, {}).setdefault(run.offset, []).append(value)
        return found

    def places(self) -> dict[tuple[str, str, str], tuple[int, str]]:
        """Where each kernel's loop lies and which bytes it is, where known."""
        return {
            loop.key: (loop.start, loop.code)
            for loop in self.loops
            if loop.start is not None and loop.code is not None
        }

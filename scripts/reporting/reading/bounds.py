"""Each loop's limit: the fewest core cycles per element that this core
allows it, from its machine code and the probes of the core.

usage: from reporting.reading import bounds
       found = bounds.bound(loop, elements, probes)  # a Bound

Two bounds per iteration, each a lower one:
- latency: the loop-carried dependency chains. Register dataflow (the flags
  among the registers) is followed through one iteration of the body, from
  the values that enter it to those that leave it by the back-edge; the
  chains are the cycles of that graph, an iteration's latency the largest
  mean weight of a cycle per iteration it spans (a sum kept in two registers
  alternately takes two iterations for one round). Each instruction weighs
  its probed latency, but for a move from register to register, which
  weighs nothing: the core may carry it out by renaming, outside the
  dataflow, however long its probe's chain took.
- throughput: for each kind of instruction (its probe), its count times its
  probed cycles per instruction among many streams; and the taken branches
  (the back-edge, and any branch inside the body on a path that takes it)
  times the empty loop's cycles per branch. A compare or test and the
  conditional branch after it are one pair: where the path does not take
  it, the pair counts at the rate of such pairs probed not taken; where it
  does, it is one of the taken branches and counts as that alone.

The limit is the larger, divided by the elements per iteration, and the
Bound names the probes whose figures set it (set_by): the latency probes
along the heaviest chains, or the rate probe of the term that binds. Where the
body forks, each path through it is bounded and the least of them is the
limit, as the loop may take any. A loop that cannot be bounded (memory
read or written, a call, an instruction without a probe, a chain through an
instruction whose latency is not probed, a body longer than MOST_STEPS) says
why, and has no limit."""

import dataclasses
import re
from typing import Callable, Generic, TypeVar

from .disassembly import Instruction, Loop, is_nop, register, register_bits
from ..machine.probes import Probe, Probes

FLAGS = "flags"
LATENCY = "latency"
THROUGHPUT = "throughput"
LOOP_BRANCH = "loop"  # the probe of the empty loop
# A compare or test with the conditional branch after it, probed not taken:
# "cmp" + PAIR.
PAIR = "+jcc"
# Padding inside a body: it computes nothing, and leaving it out of the
# throughput keeps the bound a lower one.
NOP = "nop"
# Latency given to an instruction without a latency probe, to see whether a
# chain runs through it: far above any real chain.
UNKNOWN_WEIGHT = 1e6
MOST_PATHS = 64
MOST_CHAINS = 10000
# The instructions followed over all paths through the body: the analysis
# takes time in proportion, under half a second at this limit, and a loop
# beyond it has no limit rather than holding up the report.
MOST_STEPS = 20000
CONDITION_CODES = (
    "o|no|b|nae|c|ae|nb|nc|e|z|ne|nz|be|na|a|nbe|s|ns|p|pe|np|po|l|nge|ge|nl|le|ng|g|nle"
)
CMOV = re.compile(rf"cmov({CONDITION_CODES})[wlq]?")
JCC = re.compile(rf"j({CONDITION_CODES})")
# Instructions that read their destination besides their sources.
READS_DESTINATION = re.compile(
    r"(add|sub|xor|and|or|adc|sbb)[bwlq]?|(inc|dec|neg|not|sar|shr|shl|sal)[bwlq]?|cmov.*"
    r"|p(add|sub|xor|and|andn|or|cmpgt|cmpeq|unpck|sra|srl|sll|min|max|mul)\w*|blendv\w*"
)
# A register with itself: the result is zero (or all ones) whatever it held.
ZERO_IDIOM = re.compile(r"(xor|sub)[lq]?|v?p(xor|sub[bwdq]|cmpgt[bwdq]|cmpeq[bwdq])|v?xorp[sd]")
# Moves of a register to a register (a memory operand is refused before).
REGISTER_MOVE = re.compile(r"mov[bwlq]?|v?mov(dq[au]|[au]p[sd])")
FLAG_WRITERS = re.compile(
    r"(add|sub|xor|and|or|adc|sbb|inc|dec|neg|sar|shr|shl|sal|cmp|test)[bwlq]?"
)
FLAG_READERS = re.compile(rf"(adc|sbb)[bwlq]?|cmov.*|j({CONDITION_CODES})")
FUSING = re.compile(r"(cmp|test)[bwlq]?")
SHIFT = re.compile(r"(sar|shr|shl|sal)|v?ps(ra|rl|ll)[wdq]")
PLAIN_SUFFIX = re.compile(r"(add|sub|inc|dec|neg|xor|sar|lea|mov|cmp|test)[bwlq]")
NUMBER_WORDS = {1: "a", 2: "two", 3: "three", 4: "four"}


class Unboundable(Exception):
    """The loop cannot be bounded; the text says why."""


T = TypeVar("T")


@dataclasses.dataclass(frozen=True)
class Trail(Generic[T]):
    """A sequence grown at its end that shares, without copying, the one it
    grew from: following a body of n instructions costs n, not n²."""

    last: T
    before: "Trail[T] | None"


def unwound(trail: Trail[T] | None) -> list[T]:
    """The items of a trail, first to last."""
    items = []
    while trail is not None:
        items.append(trail.last)
        trail = trail.before
    return items[::-1]


@dataclasses.dataclass
class Chain:
    cycles: float  # per iteration
    registers: tuple[str, ...]  # the registers of the cycle, in the order the values pass them
    # the mnemonics of each of its edges, in order, over the iterations it spans
    edges: tuple["Trail[str] | None", ...]
    iterations: int  # how many iterations one round of the cycle spans

    @property
    def mnemonics(self) -> tuple[str, ...]:
        return tuple(name for edge in self.edges for name in unwound(edge))


@dataclasses.dataclass(frozen=True)
class SettingProbe:
    """A probe whose figure sets a limit."""

    kind: str  # LATENCY or THROUGHPUT: the table of Probes that holds it
    name: str
    spread_percent: float


@dataclasses.dataclass
class Bound:
    cycles_per_element: float | None = None  # the limit
    cycles_per_iteration: float | None = None
    latency_cycles: float | None = None  # per iteration
    throughput_cycles: float | None = None
    chains: list[Chain] = dataclasses.field(
        default_factory=list
    )  # the chains that set latency_cycles
    words: str = ""  # the bound that sets the limit
    problem: str = ""  # why there is no limit
    set_by: list[SettingProbe] = dataclasses.field(default_factory=list)


# (index, taken) of each instruction on a path through the body
Path = list[tuple[int, bool]]
# {(entering register, leaving register): (cycles, mnemonics)}
Edges = dict[tuple[str, str], tuple[float, Trail[str] | None]]


@dataclasses.dataclass(frozen=True)
class Step:
    """One instruction as the analysis sees it."""

    mnemonic: str
    probe: str  # the probe that gives its latency and throughput
    reads: frozenset
    writes: frozenset
    text: str


def memory_operand(operand: str) -> bool:
    return "(" in operand or (operand[:1] not in ("%", "$") and not operand[:1].isdigit())


def probe_name(insn: Instruction) -> str:
    mnemonic = insn.mnemonic
    if CMOV.fullmatch(mnemonic):
        return "cmov"
    if PLAIN_SUFFIX.fullmatch(mnemonic) and not any(map(memory_operand, insn.operands)):
        mnemonic = mnemonic[:-1]
    if any(op.startswith(("%ymm", "%zmm")) for op in insn.operands):
        return mnemonic + " on 256- or 512-bit registers"
    if SHIFT.fullmatch(mnemonic) and len(insn.operands) == 2 and insn.operands[0][:1] == "%":
        return mnemonic + " by a register"
    return mnemonic


def step(insn: Instruction) -> Step:
    """The Step of an instruction; Unboundable where it touches memory,
    calls, or is of a form the probes do not measure."""
    mnemonic, operands = insn.mnemonic, insn.operands
    if is_nop(insn):
        return Step(mnemonic, NOP, frozenset(), frozenset(), insn.text)
    if mnemonic.startswith("call"):
        raise Unboundable(f"a call (`{insn.text}`), whose time no probe gives")
    if mnemonic.startswith("j"):
        return Step(
            mnemonic,
            LOOP_BRANCH,
            frozenset({FLAGS} if JCC.fullmatch(mnemonic) else ()),
            frozenset(),
            insn.text,
        )
    if mnemonic == "lea":
        address = operands[0]
        parts = re.fullmatch(r"(-?(?:0x)?[0-9a-f]*)\((%\w+)?(?:,(%\w+)(?:,(\d))?)?\)", address)
        if not parts or (parts[1] and parts[3]) or (parts[4] and parts[4] != "1"):
            raise Unboundable(
                f"`{insn.text}`: only a base with a displacement or an index is probed"
            )
        reads = {register(r) for r in parts.group(2, 3) if r}
        return Step("lea", "lea", frozenset(reads), frozenset({register(operands[1])}), insn.text)
    for position, operand in enumerate(operands):
        if memory_operand(operand):
            if position == len(operands) - 1 and not FUSING.fullmatch(mnemonic):
                raise Unboundable(
                    f"`{insn.text}` stores to memory, through which a loop-carried chain may"
                    " run that the analysis does not follow"
                )
            raise Unboundable(f"`{insn.text}` reads memory, whose latency no probe gives")
    registers = [register(op) for op in operands if op.startswith("%")]
    if not operands or not registers:
        raise Unboundable(f"`{insn.text}`: no probe for it")
    destination = register(operands[-1])
    sources = [register(op) for op in operands[:-1] if op.startswith("%")]
    if FUSING.fullmatch(mnemonic):
        return Step(
            mnemonic,
            mnemonic.rstrip("bwlq") if mnemonic != "test" else "test",
            frozenset([*sources, destination]),
            frozenset({FLAGS}),
            insn.text,
        )
    vex = mnemonic.startswith("v") and len(operands) >= 3
    reads = set(sources)
    if not vex and (
        READS_DESTINATION.fullmatch(mnemonic) or register_bits(operands[-1]) in (8, 16)
    ):
        reads.add(destination)
    if ZERO_IDIOM.fullmatch(mnemonic) and len(set(registers)) == 1:
        reads = set()
    if FLAG_READERS.fullmatch(mnemonic):
        reads.add(FLAGS)
    writes = {destination} | ({FLAGS} if FLAG_WRITERS.fullmatch(mnemonic) else set())
    return Step(mnemonic, probe_name(insn), frozenset(reads), frozenset(writes), insn.text)


def paths(instructions: list[Instruction], head: int) -> list[Path]:
    """Each path through the body, from the head to a branch back to it: a
    list of (index, taken) for every instruction on it, taken telling
    whether a branch goes to its target."""
    position = {insn.address: n for n, insn in enumerate(instructions)}
    found: list[Trail[tuple[int, bool]]] = []
    pending: list[tuple[int, Trail[tuple[int, bool]] | None]] = [(0, None)]
    steps = 0
    while pending:
        index, path = pending.pop()
        if index >= len(instructions):
            continue  # out of the loop at its end: no iteration
        steps += 1
        if steps > MOST_STEPS:
            raise Unboundable(
                f"more than {MOST_STEPS} instructions along the paths through the body,"
                " longer than the analysis follows"
            )
        insn = instructions[index]
        target = insn.target if insn.is_jump else None
        if target == head:
            found.append(Trail((index, True), path))
            if insn.mnemonic != "jmp":
                pending.append((index + 1, Trail((index, False), path)))
        elif target is not None and target in position:
            if position[target] <= index:
                raise Unboundable(f"a loop inside the loop, back to {target:#x}")
            pending.append((position[target], Trail((index, True), path)))
            if insn.mnemonic != "jmp":
                pending.append((index + 1, Trail((index, False), path)))
        elif insn.mnemonic != "jmp":  # a branch out of the loop falls through here
            pending.append((index + 1, Trail((index, False), path)))
        if len(found) + len(pending) > MOST_PATHS:
            raise Unboundable(f"more than {MOST_PATHS} paths through the body")
    return [unwound(path) for path in found]


def carried(steps: list[Step], latency: Callable[[Step], float]) -> Edges:
    """For one path: {(entering register, leaving register): (cycles,
    mnemonics)} of the longest dataflow from a value entering the body to one
    leaving it, with each step weighing latency(step)."""
    # register -> {entering register: (cycles, mnemonics)}
    values: dict[str, dict[str, tuple[float, Trail[str] | None]]] = {}
    for step_ in steps:
        weight = latency(step_)
        combined: dict[str, tuple[float, Trail[str] | None]] = {}
        for source in step_.reads:
            for entering, (cycles, names) in values.get(source, {source: (0.0, None)}).items():
                if entering not in combined or cycles + weight > combined[entering][0]:
                    combined[entering] = (cycles + weight, Trail(step_.mnemonic, names))
        for target in step_.writes:
            values[target] = combined
    return {
        (entering, leaving): found
        for leaving, sources in values.items()
        for entering, found in sources.items()
    }


def chains_of(edges: Edges) -> list[Chain]:
    """Every simple cycle of the graph whose edges are {(from, to): (cycles,
    mnemonics)}, as a Chain: a round of the cycle spans one iteration per
    edge."""
    found = []

    def extend(
        start: str, path: list[str], cycles: float, names: tuple[Trail[str] | None, ...]
    ) -> None:
        for (a, b), (more, more_names) in edges.items():
            if a != path[-1] or b < start:
                continue
            if b == start:
                found.append(
                    Chain(
                        (cycles + more) / len(path), tuple(path), names + (more_names,), len(path)
                    )
                )
            elif b not in path:
                extend(start, path + [b], cycles + more, names + (more_names,))
            if len(found) > MOST_CHAINS:
                raise Unboundable(f"more than {MOST_CHAINS} loop-carried chains")

    for start in sorted({a for a, _ in edges}):
        extend(start, [start], 0.0, ())
    return found


def heaviest(chains: list[Chain]) -> tuple[float, list[Chain]]:
    """The largest cycles per iteration of the chains, and the chains that take it."""
    best = max((chain.cycles for chain in chains), default=0.0)
    return best, [chain for chain in chains if chain.cycles > best - 1e-9 and best > 0]


def count_words(count: int, noun: str) -> str:
    if count == 1:
        return ("an " if noun[0] in "aeiou" else "a ") + noun
    return f"{NUMBER_WORDS.get(count, count)} {noun}" + ("es" if noun.endswith("ch") else "s")


def chain_words(chains: list[Chain]) -> str:
    """The chains that set the latency bound, in words: "two paddd chains of 2.0 cycles"."""
    groups: dict[tuple[tuple[str, ...], int], list[Chain]] = {}
    for chain in chains:
        groups.setdefault((chain.mnemonics, chain.iterations), []).append(chain)
    parts = []
    for (mnemonics, iterations), members in groups.items():
        text = count_words(len(members), "+".join(mnemonics) + " chain")
        text += f" of {members[0].cycles * iterations:.1f} cycles"
        if iterations > 1:
            text += f" per {iterations} iterations, through {iterations} registers alternately"
        parts.append(text)
    return " and ".join(parts)


def probed(table: dict[str, Probe], name: str, what: str) -> Probe:
    figure = table.get(name)
    if figure is None:
        raise Unboundable(f"no {what} probe for `{name}`")
    return figure


def throughput_bound(
    steps: list[Step], taken: list[bool], probes: Probes
) -> tuple[float, str, SettingProbe]:
    """(cycles per iteration, words, its probe): the kind of instruction, or
    the taken branches, that take longest at their probed rates; taken[n]
    tells whether the path takes steps[n] to its target."""
    kinds: dict[str, int] = {}
    for n, current in enumerate(steps):
        if current.probe in (LOOP_BRANCH, NOP):
            continue  # a branch is among the taken ones, or in the pair before it
        kind = current.probe
        if kind in ("cmp", "test") and n + 1 < len(steps) and JCC.fullmatch(steps[n + 1].mnemonic):
            if taken[n + 1]:
                continue  # fused into a taken branch
            kind += PAIR
        kinds[kind] = kinds.get(kind, 0) + 1
    terms = []
    for kind, count in kinds.items():
        each = probed(probes.throughput, kind, "throughput")
        name = f"not-taken {kind}" if kind.endswith(PAIR) else kind
        terms.append(
            (
                count * each.cycles,
                f"{count} {name} at {each.per_cycle:.2f} per cycle",
                SettingProbe(THROUGHPUT, kind, each.spread_percent),
            )
        )
    each = probed(probes.throughput, LOOP_BRANCH, "taken-branch")
    branches = sum(taken)
    terms.append(
        (
            branches * each.cycles,
            f"{count_words(branches, 'taken branch')} at {each.per_cycle:.2f} per cycle",
            SettingProbe(THROUGHPUT, LOOP_BRANCH, each.spread_percent),
        )
    )
    return max(terms, key=lambda term: term[0])


def chain_probes(steps: list[Step], chains: list[Chain], probes: Probes) -> list[SettingProbe]:
    """The latency probes that weigh in the chains, once each; a chain names
    its mnemonics, so a mnemonic of two forms on the path names both."""
    along = {name for chain in chains for name in chain.mnemonics}
    names = dict.fromkeys(
        s.probe
        for s in steps
        if s.mnemonic in along and not weightless(s) and s.probe in probes.latency
    )
    return [SettingProbe(LATENCY, name, probes.latency[name].spread_percent) for name in names]


def weightless(current: Step) -> bool:
    """Whether a step adds nothing to a chain's latency."""
    return current.probe in (LOOP_BRANCH, NOP) or bool(REGISTER_MOVE.fullmatch(current.mnemonic))


def latency_bound(steps: list[Step], probes: Probes) -> tuple[float, list[Chain]]:
    """(cycles per iteration, the chains that take them)."""

    def heaviest_with(unknown: float) -> tuple[float, list[Chain]]:
        def weight(current: Step) -> float:
            if weightless(current):
                return 0.0
            figure = probes.latency.get(current.probe)
            return unknown if figure is None else figure.cycles

        return heaviest(chains_of(carried(steps, weight)))

    cycles, chains = heaviest_with(0.0)
    with_unknown, heavy = heaviest_with(UNKNOWN_WEIGHT)
    if with_unknown > cycles + 1e-6:
        unprobed = {s.mnemonic for s in steps if s.probe not in probes.latency}
        names = sorted(unprobed & {name for chain in heavy for name in chain.mnemonics})
        raise Unboundable(
            f"a loop-carried chain runs through {', '.join(f'`{n}`' for n in names) or 'it'},"
            " whose latency no probe gives"
        )
    return cycles, chains


def path_bound(
    instructions: list[Instruction], path: Path, probes: Probes
) -> tuple[float, float, float, list[Chain], str, list[SettingProbe]]:
    """(cycles per iteration, latency cycles, throughput cycles, chains,
    words, the probes that set it) of one path through the body."""
    steps = [step(instructions[index]) for index, _ in path]
    throughput, throughput_words, rate = throughput_bound(steps, [t for _, t in path], probes)
    latency, chains = latency_bound(steps, probes)
    if latency >= throughput:
        words, set_by = chain_words(chains), chain_probes(steps, chains, probes)
    else:
        words, set_by = "throughput: " + throughput_words, [rate]
    return max(latency, throughput), latency, throughput, chains, words, set_by


def bound(loop: Loop, elements: int | None, probes: Probes | None) -> Bound:
    """The Bound of a disassembly.Loop that handles elements per iteration."""
    if probes is None or probes.problem:
        return Bound(problem="no probes of the core" + (f": {probes.problem}" if probes else ""))
    if not elements:
        return Bound(problem="the elements per iteration are unknown")
    try:
        found = [
            path_bound(loop.instructions, path, probes)
            for path in paths(loop.instructions, loop.start)
        ]
    except Unboundable as why:
        return Bound(problem=str(why))
    if not found:
        return Bound(problem="no path through the body comes back to its head")
    cycles, latency_cycles, throughput, chains, words, set_by = min(found, key=lambda f: f[0])
    per_element = cycles / elements
    words += f", {elements} element{'' if elements == 1 else 's'} per iteration"
    return Bound(per_element, cycles, latency_cycles, throughput, chains, words, set_by=set_by)

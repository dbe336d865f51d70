"""When two figures differ: the statistics behind every verdict of the report
and of --compare.

The deliverables print counter clocks with two decimals, one step of which
is several percent of a fast loop's figure; their nanoseconds carry six.
Every statistic works on clocks rebuilt from the nanosecond figure at the
run's measured counter rate, held inside the printed clocks' rounding
interval. A verdict rests on every test there is: the runs' ranges (or the
rank test), the noise floor that the same code measured in the same run
shows, and, with a placement sweep, every placement. Where the tests do not
agree the verdict is "can't tell"."""

import functools
import itertools
import math
import statistics
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

FASTER, SLOWER, SAME, CANNOT_TELL = "faster", "slower", "same", "can't tell"
WORDS = (FASTER, SLOWER, SAME, CANNOT_TELL)
ALPHA = 0.05
# With fewer runs a side the rank test cannot reach ALPHA (3 against 3: 0.1).
RANK_TEST_RUNS = 4
# With fewer runs a side, leaving one out leaves too few to judge.
ONE_RUN_LEFT_OUT = 3
# Beyond this many arrangements of the runs the rank test takes the normal
# approximation instead of counting them.
EXACT_LIMIT = 200000
NS_STEP = 1e-6
CLOCKS_STEP = 0.01


def full_clocks(pairs: Sequence[tuple[float, float]], mhz: float | None) -> list[float]:
    """Counter clocks per element at full precision for one run's (clocks,
    ns) figures, in their order: the nanoseconds times the counter rate
    (MHz), less the timer's own overhead, which is about the same in every
    measurement of the run (the median excess over the printed clocks), and
    held within the printed clocks' rounding. Without a rate, the printed
    clocks."""
    if not mhz or not pairs:
        return [clocks for clocks, _ in pairs]
    rebuilt = [ns * mhz / 1000.0 for _, ns in pairs]
    overhead = statistics.median(r - clocks for r, (clocks, _) in zip(rebuilt, pairs))
    half = CLOCKS_STEP / 2
    return [
        min(max(r - overhead, clocks - half), clocks + half)
        for r, (clocks, _) in zip(rebuilt, pairs)
    ]


def resolution_percent(value: float, mhz: float | None) -> float:
    """What one step of the figure a value comes from is, as a percentage."""
    step = NS_STEP * mhz / 1000.0 if mhz else CLOCKS_STEP
    return 100.0 * step / value if value > 0 else math.inf


def change_percent(base: float, new: float) -> float:
    return (new / base - 1) * 100 if base > 0 else math.inf


def spread_percent(runs: Sequence[float]) -> float:
    return (max(runs) / min(runs) - 1) * 100 if min(runs) > 0 else math.inf


def beyond(percent: float, limit: float, tolerance: float) -> bool:
    """Whether a change exceeds limit by more than the figures' resolution."""
    return abs(percent) > limit + tolerance


@dataclass
class States:
    """A cell's runs split by the widest gap between them, where that gap is
    wider than the spread on either side: the machine ran the code in two
    states (two speeds), each seen in at least two runs."""

    low: list[float]
    high: list[float]

    def text(self, scale: float = 1.0, digits: int = 2) -> str:
        runs = len(self.low) + len(self.high)
        return (
            f"two states: {min(self.low) * scale:.{digits}f} in {len(self.low)} of"
            f" {runs} runs, {min(self.high) * scale:.{digits}f} in {len(self.high)}"
            f" of {runs}"
        )


def states(values: Sequence[float]) -> States | None:
    """The States of a cell's runs, or None where they form one group."""
    ordered = sorted(values)
    if len(ordered) < 4:
        return None
    gap, cut = max((ordered[i] - ordered[i - 1], i) for i in range(2, len(ordered) - 1))
    low, high = ordered[:cut], ordered[cut:]
    if gap > low[-1] - low[0] and gap > high[-1] - high[0] and gap > 0:
        return States(low, high)
    return None


@dataclass
class Verdict:
    word: str
    ratio: float  # new minimum over base minimum
    p: float | None = None  # the rank test's, where it ran
    why: str = ""  # what decided "can't tell"


def rank_sum_p(base: list[float], new: list[float]) -> float:
    """Two-sided p-value of the Mann-Whitney U test: how likely a split of
    the pooled runs at least as uneven as this one is, counting every way of
    splitting them (ties share their ranks)."""
    ranks = {}
    position = 0
    for value, equal in itertools.groupby(sorted(base + new)):
        count = sum(1 for _ in equal)
        ranks[value] = position + (count + 1) / 2
        position += count
    n, m = len(base), len(new)
    expected = n * (n + m + 1) / 2
    observed = abs(sum(ranks[v] for v in base) - expected)
    if math.comb(n + m, n) <= EXACT_LIMIT:
        # Doubled, every rank (ties' halves too) is a whole number.
        doubled = tuple(sorted(round(2 * ranks[v]) for v in base + new))
        sums = doubled_rank_sums(doubled, n)
        uneven = sum(c for total, c in sums.items() if abs(total / 2 - expected) >= observed - 1e-9)
        return uneven / math.comb(n + m, n)
    deviation = math.sqrt(n * m * (n + m + 1) / 12)
    return math.erfc(observed / deviation / math.sqrt(2)) if deviation else 1.0


@functools.lru_cache(maxsize=256)
def doubled_rank_sums(doubled: tuple[int, ...], n: int) -> dict[int, int]:
    """How many ways of choosing n of the doubled ranks give each sum; the
    same for every measurement whose runs tie alike, so it is counted once."""
    counts: list[dict[int, int]] = [{} for _ in range(n + 1)]
    counts[0][0] = 1
    for rank in doubled:
        for chosen in range(n, 0, -1):
            into = counts[chosen]
            for total, ways in counts[chosen - 1].items():
                into[total + rank] = into.get(total + rank, 0) + ways
    return counts[n]


def separated(base: list[float], new: list[float]) -> tuple[bool, float | None]:
    """Whether the runs tell the two apart, and the rank test's p where it
    ran: their ranges lie apart, or, with enough runs a side, the rank test
    finds them apart."""
    apart = max(base) < min(new) or max(new) < min(base)
    p = None
    if min(len(base), len(new)) >= RANK_TEST_RUNS:
        p = rank_sum_p(base, new)
    return apart or (p is not None and p < ALPHA), p


def judge_runs(
    base: list[float], new: list[float], floor_percent: float, tolerance: float = 0.0
) -> Verdict:
    """The Verdict on two sets of runs of one measurement."""
    ratio = min(new) / min(base) if min(base) > 0 else math.inf
    percent = change_percent(min(base), min(new))
    above_floor = beyond(percent, floor_percent, tolerance)
    word = SLOWER if percent > 0 else FASTER
    if len(base) < 2 or len(new) < 2:
        if not above_floor:
            return Verdict(SAME, ratio)
        return Verdict(CANNOT_TELL, ratio, why="one run a side cannot tell a change from noise")
    apart, p = separated(base, new)
    if apart and above_floor:
        if decided_by_one_run(base, new, floor_percent, tolerance):
            return Verdict(CANNOT_TELL, ratio, p, "one run decides it: without that run it is gone")
        return Verdict(word, ratio, p)
    if not apart:
        # Runs that overlap show a difference as noise only where it is
        # smaller than the floor or than either cell's own spread over its
        # runs; a larger one is evidence of neither.
        own = min(spread_percent(base), spread_percent(new))
        if above_floor and abs(percent) > own + tolerance:
            return Verdict(CANNOT_TELL, ratio, p, "beyond the noise floor, but the runs overlap")
        return Verdict(SAME, ratio, p)
    return Verdict(
        CANNOT_TELL,
        ratio,
        p,
        f"apart over the runs but within the noise floor of {floor_percent:.1f}%",
    )


def decided_by_one_run(
    base: list[float], new: list[float], floor_percent: float, tolerance: float
) -> bool:
    """Whether the change goes when any one run of a side with three or more
    is left out. A cell's minimum may rest on the one run that caught the
    machine in its fast state, and the other report may lack such a run: a
    change that one run makes is no evidence."""
    percent = change_percent(min(base), min(new))
    for runs, other, runs_are_base in ((base, new, True), (new, base, False)):
        if len(runs) < ONE_RUN_LEFT_OUT:
            continue
        for left_out in range(len(runs)):
            rest = runs[:left_out] + runs[left_out + 1 :]
            b, n = (rest, other) if runs_are_base else (other, rest)
            without = change_percent(min(b), min(n))
            apart, _ = separated(b, n)
            if not (apart and beyond(without, floor_percent, tolerance)) or without * percent < 0:
                return True
    return False


def judge(
    base: list[float], new: list[float], floor_percent: float, tolerance: float = 0.0
) -> Verdict:
    """The Verdict on two cells' runs; where both show the same two states,
    state against state, and a change only where both states agree."""
    base_states, new_states = states(base), states(new)
    if not (base_states and new_states):
        return judge_runs(base, new, floor_percent, tolerance)
    low = judge_runs(base_states.low, new_states.low, floor_percent, tolerance)
    high = judge_runs(base_states.high, new_states.high, floor_percent, tolerance)
    if low.word == high.word:
        return Verdict(low.word, low.ratio, low.p, "state by state")
    return Verdict(
        CANNOT_TELL,
        low.ratio,
        low.p,
        f"state by state: {low.word} in the fast, {high.word} in the slow",
    )


def judge_placements(
    base: dict[int, list[float]],
    new: dict[int, list[float]],
    floor_percent: float,
    tolerance: float = 0.0,
) -> Verdict | None:
    """The Verdict over a sweep: base and new map each placement to its
    runs; a change must hold at every placement both have."""
    offsets = [offset for offset in base if offset in new]
    found = [judge(base[o], new[o], floor_percent, tolerance) for o in offsets]
    if not found:
        return None
    words = [v.word for v in found]
    ratio = statistics.fmean(v.ratio for v in found)
    if len(set(words)) == 1:
        return Verdict(words[0], ratio, None, f"at every one of {len(found)} placements")
    counted = [w for w in (FASTER, SLOWER) if w in words]
    why = ", ".join(f"{w} at {words.count(w)} of {len(found)} placements" for w in counted)
    return Verdict(CANNOT_TELL, ratio, None, why or "the placements disagree")


@dataclass
class NoiseFloor:
    """This run's own measured noise, of two kinds. Between cells: the
    largest difference between cells that execute the same instructions at
    other addresses or in other executables, which bounds any comparison of
    two different cells. Within a cell: how far a cell's minimum moves when
    its best run is left out, in 19 of 20 cells, which bounds a comparison of
    the same executable's cell in two reports: another report's minimum over
    as many runs differs from this one's by about the gap between this
    report's best two runs. The minima of halves of the runs would overstate
    it, a minimum over half the runs being likelier to miss the machine's
    fast state."""

    percent: float = 0.0
    # The pair that shows it: (name, figure) twice.
    pair: tuple[tuple[str, float], ...] = ()
    pairs: int = 0
    run_percent: float | None = None
    run_cells: int = 0

    def text(self, unit: str = "estimated core cycles") -> str:
        if not self.pairs:
            between = (
                "no two cells of this run execute the same instructions, so the run cannot measure"
                " the noise between cells"
            )
        else:
            (a, x), (b, y) = self.pair
            between = (
                f"noise floor: the same code measured {min(x, y):.2f} and {max(x, y):.2f} {unit}"
                f" per element in this run ({a}; {b}; {self.pairs} pairs of cells run the same"
                f" instructions): differences under {self.percent:.0f}% between two cells are not"
                " evidence here"
            )
        if self.run_percent is None:
            return between
        return (
            f"{between}; a cell's minimum moves by at most {self.run_percent:.1f}% when its best"
            f" run is left out, in 19 of 20 of {self.run_cells} cells:"
            " differences of one cell of the same executable between two reports under that are"
            " not evidence"
        )

    def record(self) -> dict[str, Any]:
        return {
            "percent": self.percent,
            "pairs": self.pairs,
            "pair": [{"cell": name, "figure": value} for name, value in self.pair],
            "run_percent": self.run_percent,
            "run_cells": self.run_cells,
        }


RUN_FLOOR_QUANTILE = 0.95


def noise_floor(cells: Iterable[tuple[str, Hashable | None, list[float]]]) -> NoiseFloor:
    """The NoiseFloor of cells: (name, code, runs) where code stands for the
    instructions a cell runs (None: unknown) and runs are its figures."""
    groups: dict[Hashable, list[tuple[str, float]]] = {}
    moves = []
    for name, code, runs in cells:
        if code is not None and min(runs) > 0:
            groups.setdefault(code, []).append((name, min(runs)))
        if len(runs) >= 2 and min(runs) > 0:
            best, second = sorted(runs)[:2]
            moves.append(change_percent(best, second))
    floor = NoiseFloor()
    for members in groups.values():
        if len(members) < 2:
            continue
        floor.pairs += len(members) - 1
        low, high = min(members, key=lambda m: m[1]), max(members, key=lambda m: m[1])
        percent = change_percent(low[1], high[1])
        if percent >= floor.percent:
            floor.percent, floor.pair = percent, (low, high)
    if moves:
        moves.sort()
        floor.run_percent = moves[min(int(len(moves) * RUN_FLOOR_QUANTILE), len(moves) - 1)]
        floor.run_cells = len(moves)
    return floor


def geometric_mean(ratios: Sequence[float]) -> float | None:
    return math.exp(statistics.fmean(math.log(r) for r in ratios)) if ratios else None

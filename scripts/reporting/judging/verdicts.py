"""When two figures differ: the statistics behind every verdict of the report
and of --compare.

Each run gives a cell one figure (whatever the caller measured it by); the
judge compares two cells' runs. Every change, floor and threshold is taken
on the log of the ratio, so that a speed-up and the slow-down that undoes it
weigh alike and judging a against b is always the mirror of judging b
against a. A verdict rests on every test there is: the runs' ranges (or the
rank test), the noise floor that the same code measured in the same run
shows, the spread of a cell's calls, and, with a placement sweep, every
placement. A change that not every test finds is "same" only where every
run of one side lies within a small margin of every run of the other, and
"can't tell" otherwise."""

import functools
import itertools
import math
import statistics
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass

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
# "same" needs every run of one side within this of every run of the other.
SAME_MARGIN_PERCENT = 3.0
# Today's placement, the executable's own, among a sweep's offsets
TODAY = None
# The floor between cells: the identical-code pairs' differences at this
# quantile; the floor within a cell: cells' moves without their best run at
# this one.
FLOOR_QUANTILE = 0.90
RUN_FLOOR_QUANTILE = 0.95
# A cell whose calls spread by more than this (p75 over p5) is named.
WIDE_SPREAD_PERCENT = 15.0
# Rounding of figures that are equal on paper must not make them differ.
EPSILON = 1e-12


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


def call_quantile(calls: Sequence[float], q: float) -> float:
    """The q-quantile of a run's calls, interpolated linearly between the
    two calls whose ranks enclose q × (calls − 1) (the "inclusive" method of
    Python's statistics.quantiles)."""
    ordered = sorted(calls)
    if not ordered:
        raise ValueError("no calls")
    position = q * (len(ordered) - 1)
    below = math.floor(position)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (position - below)


def lower_quartile(calls: Sequence[float]) -> float:
    """A run's figure: the lower quartile of its calls, which a few calls
    that caught the machine in a faster state do not move, as they move the
    minimum."""
    return call_quantile(calls, 0.25)


def call_spread_percent(calls: Sequence[float]) -> float:
    """How widely a run's calls spread: p75 over p5, less 1, in percent."""
    low = call_quantile(calls, 0.05)
    return (call_quantile(calls, 0.75) / low - 1) * 100 if low > 0 else math.inf


def log_ratio(base: float, new: float) -> float:
    """The change from base to new on the log scale: above 0 slower."""
    if base <= 0 or new <= 0:
        return math.inf if new > base else -math.inf if new < base else 0.0
    return math.log(new / base)


def log_of(percent: float) -> float:
    """A threshold in percent on the log scale: a change beyond it is a
    slow-down by more than percent or a speed-up by more than its mirror
    (1 / (1 + percent / 100))."""
    return math.log1p(percent / 100) if percent < math.inf else math.inf


def percent_of(change: float) -> float:
    """A change on the log scale as the slow-down it is (or mirrors), in percent."""
    return math.expm1(abs(change)) * 100 if abs(change) < 700 else math.inf


def beyond(change: float, limit_percent: float, tolerance: float) -> bool:
    """Whether a change (log scale) exceeds limit_percent by more than the
    figures' resolution (tolerance, in percent)."""
    return abs(change) > log_of(limit_percent) + log_of(tolerance) + EPSILON


def within_margin(base: Sequence[float], new: Sequence[float], margin_percent: float) -> bool:
    """Whether every run of one side lies within margin_percent of every run
    of the other, either way."""
    limit = log_of(margin_percent) + EPSILON
    return abs(log_ratio(min(base), max(new))) <= limit and (
        abs(log_ratio(min(new), max(base))) <= limit
    )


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
    why: str = ""  # what decided "can't tell", or what a change may come from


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


# The calls' spread (p75 over p5, in percent) of the base cell and of the
# new one, where the caller knows it.
Spreads = tuple[float | None, float | None]


def judge_runs(
    base: list[float],
    new: list[float],
    floor_percent: float,
    tolerance: float = 0.0,
    *,
    margin_percent: float = SAME_MARGIN_PERCENT,
    spreads: Spreads = (None, None),
    placement_percent: float | None = None,
) -> Verdict:
    """The Verdict on two sets of runs of one measurement. A change must
    hold by every test; where one fails, the verdict is same if every run
    lies within margin_percent of every run of the other side, can't tell
    otherwise. placement_percent: how far identical code at other addresses
    differed, where no sweep tells placement apart; a change within it says
    so."""
    ratio = min(new) / min(base) if min(base) > 0 else math.inf
    change = log_ratio(min(base), min(new))
    p = None
    if len(base) < 2 or len(new) < 2:
        why = "one run a side cannot tell a change from noise"
    else:
        apart, p = separated(base, new)
        why = obstacle(base, new, apart, floor_percent, tolerance, spreads)
    if not why:
        word = SLOWER if change > 0 else FASTER
        return Verdict(word, ratio, p, placement_text(change, placement_percent, tolerance))
    if within_margin(base, new, margin_percent):
        return Verdict(SAME, ratio, p)
    return Verdict(CANNOT_TELL, ratio, p, why)


def obstacle(
    base: list[float],
    new: list[float],
    apart: bool,
    floor_percent: float,
    tolerance: float,
    spreads: Spreads,
) -> str:
    """Which test keeps the runs from showing a change, or ""."""
    change = log_ratio(min(base), min(new))
    if not apart:
        return "the runs overlap"
    if not beyond(change, floor_percent, tolerance):
        return f"apart over the runs but within the noise floor of {floor_percent:.1f}%"
    if decided_by_one_run(base, new, floor_percent, tolerance):
        return "one run decides it: without that run it is gone"
    known = [s for s in spreads if s is not None and s > WIDE_SPREAD_PERCENT]
    if known and not beyond(change, max(known), tolerance):
        return (
            f"within the {max(known):.0f}% that a cell's calls spread by (p75 over p5),"
            f" beyond the {WIDE_SPREAD_PERCENT:.0f}% that calls steady code"
        )
    return ""


def placement_text(change: float, placement_percent: float | None, tolerance: float) -> str:
    if placement_percent is None or beyond(change, placement_percent, tolerance):
        return ""
    return (
        f"placement may explain it: the same code differed by up to {placement_percent:.0f}%"
        " at other addresses, and no placement sweep tells the two apart"
    )


def decided_by_one_run(
    base: list[float], new: list[float], floor_percent: float, tolerance: float
) -> bool:
    """Whether the change goes when any one run of a side with three or more
    is left out. A cell's minimum may rest on the one run that caught the
    machine in its fast state, and the other report may lack such a run: a
    change that one run makes is no evidence."""
    change = log_ratio(min(base), min(new))
    for runs, other, runs_are_base in ((base, new, True), (new, base, False)):
        if len(runs) < ONE_RUN_LEFT_OUT:
            continue
        for left_out in range(len(runs)):
            rest = runs[:left_out] + runs[left_out + 1 :]
            b, n = (rest, other) if runs_are_base else (other, rest)
            without = log_ratio(min(b), min(n))
            apart, _ = separated(b, n)
            if not (apart and beyond(without, floor_percent, tolerance)) or without * change < 0:
                return True
    return False


def judge(
    base: list[float],
    new: list[float],
    floor_percent: float,
    tolerance: float = 0.0,
    *,
    margin_percent: float = SAME_MARGIN_PERCENT,
    spreads: Spreads = (None, None),
    placement_percent: float | None = None,
) -> Verdict:
    """The Verdict on two cells' runs; where both show the same two states,
    state against state, and a change only where both states agree."""

    def runs(b: list[float], n: list[float]) -> Verdict:
        return judge_runs(
            b,
            n,
            floor_percent,
            tolerance,
            margin_percent=margin_percent,
            spreads=spreads,
            placement_percent=placement_percent,
        )

    base_states, new_states = states(base), states(new)
    if not (base_states and new_states):
        return runs(base, new)
    low = runs(base_states.low, new_states.low)
    high = runs(base_states.high, new_states.high)
    if low.word == high.word:
        why = "; ".join(part for part in ("state by state", low.why) if part)
        return Verdict(low.word, low.ratio, low.p, why)
    return Verdict(
        CANNOT_TELL,
        low.ratio,
        low.p,
        f"state by state: {low.word} in the fast, {high.word} in the slow",
    )


def judge_placements(
    base: dict[int | None, list[float]],
    new: dict[int | None, list[float]],
    floor_percent: float,
    tolerance: float = 0.0,
    *,
    margin_percent: float = SAME_MARGIN_PERCENT,
    spreads: Spreads = (None, None),
) -> Verdict | None:
    """The Verdict over a sweep: base and new map each placement (today's
    as TODAY) to its runs; a change must hold at every placement both
    have. The ratio is the geometric mean of the placements' ratios."""
    offsets = [offset for offset in base if offset in new]
    found = [
        judge(
            base[o],
            new[o],
            floor_percent,
            tolerance,
            margin_percent=margin_percent,
            spreads=spreads,
        )
        for o in offsets
    ]
    if not found:
        return None
    words = [v.word for v in found]
    ratio = geometric_mean([v.ratio for v in found]) or math.inf
    if len(set(words)) == 1:
        return Verdict(words[0], ratio, None, f"at every one of {len(found)} placements")
    counted = [w for w in (FASTER, SLOWER) if w in words]
    why = ", ".join(f"{w} at {words.count(w)} of {len(found)} placements" for w in counted)
    return Verdict(CANNOT_TELL, ratio, None, why or "the placements disagree")


def with_today(today: list[float], swept: dict[int, list[float]]) -> dict[int | None, list[float]]:
    placed: dict[int | None, list[float]] = {TODAY: today}
    placed.update(swept.items())
    return placed


def judge_cell(
    base: list[float],
    new: list[float],
    floor_percent: float,
    tolerance: float = 0.0,
    *,
    spreads: Spreads = (None, None),
    placement_percent: float | None = None,
    swept: tuple[dict[int, list[float]] | None, dict[int, list[float]] | None] = (None, None),
) -> Verdict:
    """The Verdict on one cell against another, as the report and a
    comparison of saved files give it: where both were swept, over today's
    placement and every placement of the sweep (the ratio still the runs'
    minima's, which a change at today's placement points the same way as);
    otherwise over their runs, saying where placement may explain a
    change."""
    a, b = swept
    found = (
        judge_placements(
            with_today(base, a), with_today(new, b), floor_percent, tolerance, spreads=spreads
        )
        if a and b
        else None
    )
    if found:
        found.ratio = min(new) / min(base)
        return found
    return judge(
        base, new, floor_percent, tolerance, spreads=spreads, placement_percent=placement_percent
    )


@dataclass
class NoiseFloor:
    """This run's own measured noise, of two kinds. Between cells: the
    differences between cells that execute the same instructions at other
    addresses or in other executables, every pair of them: FLOOR_QUANTILE of
    them lie within percent, which bounds a comparison of two different
    cells; the largest (placement_percent) is what placement alone did to
    the same code. Within a cell: how far a cell's figure moves when its
    best run is left out, at RUN_FLOOR_QUANTILE of the cells, which bounds a
    comparison of the same executable's cell in two reports: another
    report's minimum over as many runs differs from this one's by about the
    gap between this report's best two runs. The minima of halves of the
    runs would overstate it, a minimum over half the runs being likelier to
    miss the machine's fast state."""

    percent: float = 0.0
    # The pair at the quantile: (name, figure) twice.
    pair: tuple[tuple[str, float], ...] = ()
    pairs: int = 0
    placement_percent: float = 0.0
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
            share = round(FLOOR_QUANTILE * 100)
            between = (
                f"noise floor: of {self.pairs} pairs of cells that run the same instructions in"
                f" this run, {share}% differ by at most {self.percent:.1f}% (as {a} and {b},"
                f" {min(x, y):.2f} and {max(x, y):.2f} {unit} per element), and the most by"
                f" {self.placement_percent:.1f}%: differences under {self.percent:.1f}% either way"
                " between two cells are not evidence here, and without a placement sweep those"
                f" under {self.placement_percent:.1f}% may come from where the loops lie"
            )
        if self.run_percent is None:
            return between
        return (
            f"{between}; a cell's minimum moves by at most {self.run_percent:.1f}% when its best"
            f" run is left out, in {round(RUN_FLOOR_QUANTILE * 100)}% of {self.run_cells} cells:"
            " differences of one cell of the same executable between two reports under that are"
            " not evidence"
        )


def quantile_index(count: int, q: float) -> int:
    """Where, in count values sorted, the smallest value lies that more
    than a fraction q of them do not exceed."""
    return min(int(count * q), count - 1)


def noise_floor(cells: Iterable[tuple[str, Hashable | None, list[float]]]) -> NoiseFloor:
    """The NoiseFloor of cells: (name, code, runs) where code stands for the
    instructions a cell runs (None: unknown) and runs are its figures; a
    cell's figure is the minimum of its runs."""
    groups: dict[Hashable, list[tuple[str, float]]] = {}
    moves = []
    for name, code, runs in cells:
        if code is not None and min(runs) > 0:
            groups.setdefault(code, []).append((name, min(runs)))
        if len(runs) >= 2 and min(runs) > 0:
            best, second = sorted(runs)[:2]
            moves.append(log_ratio(best, second))
    differences = sorted(
        (abs(log_ratio(a[1], b[1])), tuple(sorted((a, b), key=lambda m: m[1])))
        for members in groups.values()
        for a, b in itertools.combinations(members, 2)
    )
    floor = NoiseFloor()
    if differences:
        change, floor.pair = differences[quantile_index(len(differences), FLOOR_QUANTILE)]
        floor.percent = percent_of(change)
        floor.pairs = len(differences)
        floor.placement_percent = percent_of(differences[-1][0])
    if moves:
        moves.sort()
        floor.run_percent = percent_of(moves[quantile_index(len(moves), RUN_FLOOR_QUANTILE)])
        floor.run_cells = len(moves)
    return floor


def geometric_mean(ratios: Sequence[float]) -> float | None:
    return math.exp(statistics.fmean(math.log(r) for r in ratios)) if ratios else None

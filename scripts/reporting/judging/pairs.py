"""What the report compares: each deliverable with the one it differs from
in one setting. The summary, the placement sweep's target comparisons and
loops.md's loops side by side all take their pairs from here."""

from typing import NamedTuple

BASELINE = "tavik-ext"


class Pair(NamedTuple):
    deliverable: str
    base: str
    setting: str  # the one setting in which the deliverable differs from its base
    target: bool  # whether that setting is the target alone


PAIRS = [
    Pair("tavik-ext-sse42", BASELINE, "SSE4.2 target", True),
    Pair("tavik-ext-avx", BASELINE, "AVX target", True),
    Pair("tavik-dyn", "tavik", "shared runtime", False),
    Pair("tavik-dyn-avx", "tavik-dyn", "AVX harness", True),
]

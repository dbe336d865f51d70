"""The one reader of the numbers that the report takes from text: options,
the output of the build's tools and deliverables, the toolchain table. Any
of them may be hostile, so a number is plain ASCII decimal (Python's own
readers also take blanks, underscores and every script's digits), finite,
and within the bounds its use sets; anything else is the report's error,
naming what was read."""

import math
import re
from typing import Literal, overload

from ..errors import ReportError

WHOLE = re.compile(r"-?[0-9]+")
DECIMAL = re.compile(r"-?[0-9]+(?:\.[0-9]+)?")
# As JSON writes a float: a decimal with an exponent where it is very large or small.
SCIENTIFIC = re.compile(r"-?[0-9]+(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?")
# Far more digits than any figure has; int() of thousands costs time.
LENGTH_LIMIT = 40


@overload
def read_number(
    text: str, what: str, least: float, most: float = ..., *, whole: Literal[True]
) -> int:
    ...


@overload
def read_number(
    text: str,
    what: str,
    least: float,
    most: float = ...,
    *,
    whole: Literal[False] = ...,
    exponent: bool = ...,
) -> float:
    ...


def read_number(
    text: str,
    what: str,
    least: float,
    most: float = math.inf,
    *,
    whole: bool = False,
    exponent: bool = False,
) -> float:
    """The number that text writes, whole (an int) or decimal (a float, with
    exponent perhaps an exponent), from least to most; ReportError says what
    (a name, or "") is not one."""
    pattern = WHOLE if whole else SCIENTIFIC if exponent else DECIMAL
    value = None
    if len(text) <= LENGTH_LIMIT and pattern.fullmatch(text):
        value = int(text) if whole else float(text)
    if value is None or not (math.isfinite(value) and least <= value <= most):
        bounds = f"at least {least:.15g}" + (
            f" and at most {most:.15g}" if math.isfinite(most) else ""
        )
        shown = text if len(text) <= LENGTH_LIMIT else text[:LENGTH_LIMIT] + "…"
        raise ReportError(f"{what + ': ' if what else ''}a number of {bounds}, not {shown!r}")
    return value

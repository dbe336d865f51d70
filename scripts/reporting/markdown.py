"""Markdown for the report's files and its console: texts from outside made
safe to stand in a line or a table cell, and tables padded to their
columns."""

import re
from typing import Iterable, Sequence

CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")
MARKDOWN = re.compile(r"([\\|`<>#*\[\]])")


def escape(text: object) -> str:
    """A text from a results file as it may stand in a line or table cell of
    markdown and on a terminal: control characters (line breaks, ESC) as
    \\xNN, and what markdown reads as structure behind a backslash."""
    return CONTROL.sub(lambda c: f"\\x{ord(c[0]):02x}", MARKDOWN.sub(r"\\\1", str(text)))


def code(text: str) -> str:
    """A name as inline code, where it needs no escape; else escaped, since a
    backslash escapes nothing within inline code."""
    return f"`{text}`" if escape(text) == text else escape(text)


def table(header: Sequence[str], rows: Sequence[Sequence[str]], right: Iterable[int] = ()) -> str:
    """A table padded to its columns; the columns numbered in right are
    aligned right."""
    right = set(right)
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]

    def line(texts: Sequence[str]) -> str:
        return (
            "| "
            + " | ".join(
                text.rjust(width) if i in right else text.ljust(width)
                for i, (text, width) in enumerate(zip(texts, widths))
            )
            + " |"
        )

    rule = (
        "|"
        + "|".join(
            "-" * (width + 1) + (":" if i in right else "-") for i, width in enumerate(widths)
        )
        + "|"
    )
    return "\n".join([line(header), rule] + [line(row) for row in rows]) + "\n"

"""Markdown for the report's files and its console: texts from outside made
safe to stand in a line or a table cell, tables padded to their columns and
kept within a width, and paragraphs wrapped, so that a file reads in a
terminal as in a browser."""

import re
from typing import Iterable, Sequence

from ..console import visible

# The widest line of a paragraph, and of a table's row where its columns allow.
WIDTH = 100
WIDEST_ROW = 200
# A line that begins with one of these may start a block of its own (a list
# item, a heading, a quote, a rule, a table, a fence): no line is broken
# before one.
BLOCK_START = re.compile(r"[-+*#>=|]|```|~~~|\d+[.)]$")
# What the console shows as escapes keeps these; a table cell or a line cannot.
LINE_BREAKS = re.compile(r"[\t\n]")
MARKDOWN = re.compile(r"([\\|`<>#*\[\]])")


def escape(text: object) -> str:
    """A text from a results file as it may stand in a line or table cell of
    markdown and on a terminal: control characters (line breaks, ESC) and
    the marks that reorder text as escapes (\\xNN, \\uNNNN), and what
    markdown reads as structure behind a backslash."""
    structure = MARKDOWN.sub(r"\\\1", str(text))
    return visible(LINE_BREAKS.sub(lambda c: f"\\x{ord(c[0]):02x}", structure))


def code(text: str) -> str:
    """A name as inline code, where it needs no escape; else escaped, since a
    backslash escapes nothing within inline code."""
    return f"`{text}`" if escape(text) == text else escape(text)


def table(
    header: Sequence[str],
    rows: Sequence[Sequence[str]],
    right: Iterable[int] = (),
    kept: int = 1,
) -> str:
    """A table padded to its columns, the columns numbered in right aligned
    right; where its rows would be wider than WIDEST_ROW, several tables of
    its columns one after another, each beginning with the first kept
    columns."""
    right = set(right)
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    groups: list[list[int]] = [[]]
    for i in range(kept, len(header)):
        width = sum(widths[n] + 3 for n in [*range(kept), *groups[-1], i]) + 1
        if groups[-1] and width > WIDEST_ROW:
            groups.append([])
        groups[-1].append(i)
    return "\n".join(
        padded(
            [[row[n] for n in columns] for row in [header, *rows]],
            [widths[n] for n in columns],
            {k for k, n in enumerate(columns) if n in right},
        )
        for columns in ([*range(kept), *group] for group in groups)
    )


def padded(texts: list[list[str]], widths: list[int], right: set[int]) -> str:
    """One table: texts[0] its header."""

    def line(cells: Sequence[str]) -> str:
        return (
            "| "
            + " | ".join(
                text.rjust(width) if i in right else text.ljust(width)
                for i, (text, width) in enumerate(zip(cells, widths))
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
    return "\n".join([line(texts[0]), rule] + [line(row) for row in texts[1:]]) + "\n"


def wrapped_line(line: str, width: int) -> list[str]:
    """A line of a paragraph or list item as lines of at most width where
    its words allow: broken at spaces outside code spans, not before a word
    that would begin a block, continued under the item's text."""
    stripped = line.lstrip(" ")
    item = re.match(r"([-*+]|\d+[.)]) ", stripped)
    indent = " " * (len(line) - len(stripped) + (len(item[0]) if item else 0))
    first, *words = atoms(line)
    lines, current = [], first
    for word in words:
        # a backslash at a line's end breaks the line where markdown shows it
        breakable = (
            word and current.strip() and not current.endswith("\\") and not BLOCK_START.match(word)
        )
        if breakable and len(current) + 1 + len(word) > width:
            lines.append(current.rstrip(" "))
            current = indent + word
        else:
            current += " " + word
    return lines + [current]


def atoms(line: str) -> list[str]:
    """The line split at its spaces outside code spans."""
    found, current, code = [], "", False
    for character in line:
        if character == " " and not code:
            found.append(current)
            current = ""
            continue
        code ^= character == "`"
        current += character
    return found + [current]


def wrap(text: str, width: int = WIDTH) -> str:
    """A markdown text with the lines of its paragraphs and list items
    wrapped; fenced blocks, tables, headings and HTML as they are."""
    found, fenced = [], False
    for line in text.split("\n"):
        if line.startswith(("```", "~~~")):
            fenced = not fenced
        if fenced or len(line) <= width or line.lstrip().startswith(("|", "#", "<", "```")):
            found.append(line)
        else:
            found += wrapped_line(line, width)
    return "\n".join(found)

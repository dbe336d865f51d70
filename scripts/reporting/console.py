"""What a command prints on the console as it goes, and the line it ends
with on standard error; text from outside (a program's output, a file's
name or contents) shown as a terminal shows it, never acting on it."""

import os
import re
import sys
import textwrap

from .errors import Stopped

WIDTH = 100
# What a terminal acts on instead of showing: the C0 controls but the line
# breaks and tabs of the console's own lines, DEL, the C1 controls, and the
# marks that reorder text.
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def visible(text: str) -> str:
    """text with each character of CONTROL as its escape (ESC as \\x1b)."""
    return CONTROL.sub(lambda c: ascii(c[0])[1:-1], text)


def say(line: str = "") -> None:
    try:
        print(visible(line), flush=True)
    except BrokenPipeError:
        # Whatever is printed later must not raise again.
        sys.stdout = open(os.devnull, "w")
        raise Stopped("its standard output was closed") from None


def say_error(line: str) -> None:
    print(visible(line), file=sys.stderr, flush=True)


def indented(line: str) -> None:
    say("    " + line)


def wrapped(text: str, indent: str = "  ") -> str:
    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False)

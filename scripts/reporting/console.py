"""What a command prints on the console as it goes."""

import os
import sys
import textwrap

from .errors import Stopped

WIDTH = 100


def say(line: str = "") -> None:
    try:
        print(line, flush=True)
    except BrokenPipeError:
        # Whatever is printed later must not raise again.
        sys.stdout = open(os.devnull, "w")
        raise Stopped("its standard output was closed") from None


def indented(line: str) -> None:
    say("    " + line)


def wrapped(text: str, indent: str = "  ") -> str:
    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_on_hyphens=False)

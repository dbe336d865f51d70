"""The context of a report, as results.json keeps it: when and where it was
made, from which commit, with which compilers, linkers, Wine and kernel."""

import datetime
import os
import re
import socket
from collections.abc import Sequence
from typing import Any

from ..runs import run, toolchains as toolchain_table

ASK_SECONDS = 20.0
LINKER_LINE = re.compile(r"GNU ld|LLD|GNU gold")


def first_line(
    command: list[str], pattern: re.Pattern[str] | None = None, cwd: str | None = None
) -> str:
    done = run.run_program(command, ASK_SECONDS, cwd=cwd)
    if done.problem or done.status is None:
        return ""
    lines = (done.output + done.error).splitlines()
    chosen = [line for line in lines if pattern is None or pattern.search(line)]
    return chosen[0].strip()[:200] if chosen else ""


def git(root: str, *arguments: str) -> str | None:
    done = run.run_program(["git", "-C", root, *arguments], ASK_SECONDS)
    return done.output if done.status == 0 else None


def gather(root: str, toolchains: Sequence[str]) -> dict[str, Any]:
    commit = git(root, "rev-parse", "HEAD")
    changes = git(root, "status", "--porcelain", "--untracked-files=no")
    uname = os.uname()
    context: dict[str, Any] = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "host": socket.gethostname(),
        "commit": commit.strip() if commit else None,
        "modified": bool(changes.strip()) if changes is not None else None,
        "kernel": f"{uname.sysname} {uname.release} {uname.version}",
        "toolchains": {},
        "wine": None,
    }
    rows = toolchain_table.table()
    for toolchain in toolchains:
        row = rows[toolchain]
        # With the preset's linker flags, so that the driver names the linker it uses.
        context["toolchains"][toolchain] = {
            "compiler": first_line([row.compiler, "--version"]),
            "linker": first_line([row.compiler, *row.linker_flags, "-Wl,--version"], LINKER_LINE),
        }
    if any(rows[toolchain].runner[-1:] == ("wine",) for toolchain in toolchains):
        context["wine"] = first_line(["wine", "--version"], re.compile(r"^wine-"))
    return context

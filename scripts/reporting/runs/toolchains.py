"""The toolchain table, variants/toolchains.txt: what builds and runs each
toolchain's executables. What a valid table is, is said once, by the reader
that the shell scripts and CMake run too (scripts/toolchain_table.sh)."""

import functools
import os
import subprocess
from dataclasses import dataclass

from ..errors import USAGE, ReportError

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TABLE = os.path.join(SCRIPTS, "..", "variants", "toolchains.txt")
READER = os.path.join(SCRIPTS, "toolchain_table.sh")
READER_SECONDS = 30
COLUMNS = [
    "name",
    "family",
    "version",
    "flags",
    "compiler",
    "linker",
    "tools",
    "packages",
    "runner",
    "suffix",
    "default",
    "checks",
]
# Wine's own diagnostics off; console programs need neither Mono nor Gecko.
RUNNERS = {"wine": ["env", "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "wine"]}


class ToolchainTableError(ReportError):
    status = USAGE


@dataclass(frozen=True)
class Toolchain:
    name: str
    family: str  # "" for a build for another system, compared with no version
    version: str
    flags: str
    compiler: str
    linker: str
    tools: tuple[str, ...]
    packages: tuple[str, ...]
    runner: tuple[str, ...]  # the command before an executable, () for none
    suffix: str
    default: bool
    checks: tuple[str, ...]  # the test labels scripts/test runs, () for all

    @property
    def linker_flags(self) -> list[str]:
        return [f"-fuse-ld={self.linker}"] if self.linker else []

    @property
    def generator(self) -> str:
        """The code generator as the report names it, "GCC 11"; "" for none."""
        return f"{self.family} {self.version}" if self.family else ""


def read_rows(path: str) -> list[list[str]]:
    """The table's rows, as the shared reader checked them."""
    try:
        done = subprocess.run(
            ["/bin/sh", "-c", '. "$1" && toolchain_rows "$2"', "sh", READER, path],
            capture_output=True,
            stdin=subprocess.DEVNULL,
            timeout=READER_SECONDS,
        )
    except subprocess.TimeoutExpired:
        raise ToolchainTableError(f"{path}: not read in {READER_SECONDS} s") from None
    except OSError as error:
        raise ToolchainTableError(f"{path}: not read ({error.strerror})") from None
    text = done.stdout.decode(errors="replace")
    if done.returncode != 0:
        fault = text.strip().splitlines()[-1:] or [f"not read (status {done.returncode})"]
        raise ToolchainTableError(fault[0])
    return [line.split(" ") for line in text.splitlines()]


def listed(field: str) -> tuple[str, ...]:
    return tuple(field.split(",")) if field != "-" else ()


def row_of(fields: list[str]) -> Toolchain:
    row = dict(zip(COLUMNS, fields))
    checks = listed(row["checks"])
    return Toolchain(
        name=row["name"],
        family="" if row["family"] == "-" else row["family"],
        version=row["version"],
        flags=row["flags"],
        compiler=row["compiler"],
        linker="" if row["linker"] == "-" else row["linker"],
        tools=(row["compiler"], *listed(row["tools"])),
        packages=listed(row["packages"]),
        runner=tuple(RUNNERS.get(row["runner"], ())),
        suffix="" if row["suffix"] == "-" else row["suffix"],
        default=row["default"] == "yes",
        checks=() if checks == ("all",) else checks,
    )


@functools.lru_cache(maxsize=None)
def table(path: str = TABLE) -> dict[str, Toolchain]:
    """The rows by name, in the table's order."""
    rows = (row_of(fields) for fields in read_rows(path))
    return {toolchain.name: toolchain for toolchain in rows}


def names() -> list[str]:
    return list(table())


def defaults() -> list[str]:
    return [name for name, toolchain in table().items() if toolchain.default]


def get(name: str) -> Toolchain:
    return table()[name]

"""The toolchain table, variants/toolchains.txt: what builds and runs each
toolchain's executables. The shell scripts and CMake read the same file."""

import functools
import os
from dataclasses import dataclass

from . import files
from .errors import USAGE, ReportError

TABLE = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "variants", "toolchains.txt"
)
TABLE_LIMIT = 1 << 16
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
FLAG_COLUMNS = {"gcc", "clang"}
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


def read_rows(path: str) -> list[tuple[int, list[str]]]:
    try:
        data = files.read_regular(path, TABLE_LIMIT)
    except files.Unreadable as why:
        raise ToolchainTableError(f"{path} {why}") from None
    text = data.decode(errors="replace")
    return [
        (number, line.split())
        for number, line in enumerate(text.splitlines(), 1)
        if line.strip() and not line.lstrip().startswith("#")
    ]


def listed(field: str) -> tuple[str, ...]:
    return tuple(item for item in field.split(",") if item) if field != "-" else ()


def row_of(path: str, number: int, fields: list[str]) -> Toolchain:
    if len(fields) != len(COLUMNS):
        raise ToolchainTableError(
            f"{path}:{number}: {len(fields)} columns where the table has {len(COLUMNS)}"
        )
    row = dict(zip(COLUMNS, fields))
    if row["flags"] not in FLAG_COLUMNS:
        raise ToolchainTableError(f"{path}:{number}: no column of flags {row['flags']!r}")
    if row["runner"] != "-" and row["runner"] not in RUNNERS:
        raise ToolchainTableError(f"{path}:{number}: no runner {row['runner']!r}")
    if row["default"] not in ("yes", "no"):
        raise ToolchainTableError(f"{path}:{number}: default is yes or no, not {row['default']!r}")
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
    rows = {}
    for number, fields in read_rows(path):
        toolchain = row_of(path, number, fields)
        if toolchain.name in rows:
            raise ToolchainTableError(f"{path}:{number}: {toolchain.name} twice")
        rows[toolchain.name] = toolchain
    if not rows:
        raise ToolchainTableError(f"{path}: no toolchain")
    return rows


def names() -> list[str]:
    return list(table())


def defaults() -> list[str]:
    return [name for name, toolchain in table().items() if toolchain.default]


def get(name: str) -> Toolchain:
    return table()[name]

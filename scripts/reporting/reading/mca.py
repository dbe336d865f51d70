"""llvm-mca's prediction for a loop: cycles per iteration of its body."""

import re
import subprocess

from ..errors import ReportError
from .disassembly import Loop
from .number_text import read_number

MCA = "llvm-mca-19"
MCA_ITERATIONS = 1000
MCA_SECONDS = 60
# More than llvm-mca counts of any loop.
FIGURE_LIMIT = 1 << 40


def host_cpu() -> str | None:
    """The processor name that LLVM's own host detection gives, as llvm-mca
    takes it for -mcpu; None without llvm-mca."""
    try:
        version = subprocess.run(
            [MCA, "--version"], capture_output=True, text=True, check=True, timeout=MCA_SECONDS
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    match = re.search(r"Host CPU:\s*(\S+)", version)
    return match[1] if match else "x86-64"


def mca_source(loop: Loop) -> str:
    """The loop as assembly for llvm-mca, its branches to labels: the head's,
    or one after the loop for a branch out of it."""
    addresses = {i.address for i in loop.instructions}
    targets = {i.target for i in loop.instructions}
    lines = []
    for insn in loop.instructions:
        if insn.address in targets:
            lines.append(f".L{insn.address:x}:")
        text = insn.text
        if insn.target is not None:
            label = f".L{insn.target:x}" if insn.target in addresses else ".Lout"
            text = f"{insn.mnemonic} {label}"
        lines.append("\t" + text)
    lines.append(".Lout:")
    return "\n".join(lines) + "\n"


def predict(loop: Loop, cpu: str | None) -> tuple[float | None, str]:
    """(llvm-mca's cycles per iteration of the loop body, "") or (None, why not)."""
    if cpu is None:
        return None, f"no {MCA} (Debian's package llvm-19)"
    try:
        done = subprocess.run(
            [MCA, "-mtriple=x86_64", f"-mcpu={cpu}", f"-iterations={MCA_ITERATIONS}", "-"],
            input=mca_source(loop),
            capture_output=True,
            text=True,
            timeout=MCA_SECONDS,
        )
    except OSError as error:
        return None, f"cannot run {MCA}: {error.strerror}"
    except subprocess.TimeoutExpired:
        return None, f"{MCA} took more than {MCA_SECONDS} s"
    iterations = re.search(r"^Iterations:\s+(\S+)", done.stdout, re.M)
    cycles = re.search(r"^Total Cycles:\s+(\S+)", done.stdout, re.M)
    if done.returncode != 0 or not iterations or not cycles:
        return None, (done.stderr.strip().splitlines() or ["no figures"])[0]
    try:
        return (
            read_number(cycles[1], "Total Cycles", 0, FIGURE_LIMIT, whole=True)
            / read_number(iterations[1], "Iterations", 1, FIGURE_LIMIT, whole=True),
            "",
        )
    except ReportError as error:
        return None, f"{MCA}'s output is damaged: {error}"

"""The machine code of a built executable (ELF or PE), read through objdump:
its instructions, its functions and objects with their addresses, the bytes
at an address, and the innermost loops of a function.

usage: from reporting.reading import disassembly
       program = disassembly.load(PATH)  # objdump chosen by PATH's suffix
       loops = disassembly.innermost_loops(disassembly.function(program, "sum_abs"))

Functions are looked up by name without their parameter list; names that the
linker folded onto one address give the same instructions.

A backward branch closes a loop where control from its target can come back
to it. The loop of a head runs from the head to the furthest branch that
closes a loop to it, so that a second branch back to the head (the shape a
`continue` makes) stays inside the one loop. The innermost loops are those
that hold no loop with another head."""

import bisect
import collections
import dataclasses
import os
import re
import stat
import subprocess

OBJDUMP_SECONDS = 120
# Far above any of the deliverables; a larger file is not read.
MAX_EXECUTABLE_BYTES = 256 << 20

PREFIX_WORDS = {
    "data16",
    "addr32",
    "cs",
    "ds",
    "es",
    "ss",
    "fs",
    "gs",
    "rep",
    "repz",
    "repe",
    "repnz",
    "repne",
    "lock",
    "notrack",
    "bnd",
}
INSTRUCTION_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]*)\t(.*)$")
SECTION_LINE = re.compile(
    r"^\s*(\d+) (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+" r"\s+([0-9a-f]+)\s"
)
ELF_SYMBOL = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\t([0-9a-f]+)\s+(?:\.hidden\s+)?(.+)$")
PE_SYMBOL = re.compile(
    r"^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+([0-9a-f]+)\)"
    r"\(scl\s+\d+\) \(nx \d+\) 0x([0-9a-f]+) (.+)$"
)
PE_FUNCTION_TYPE = 0x20
BRANCH = re.compile(r"j[a-z]+|loop[a-z]*|call")
ENDS_FLOW = re.compile(r"ret|ud2|int3|hlt")
# Instructions that read their last operand without writing it.
NO_WRITE = re.compile(r"(cmp|test|v?ptest|v?u?comis[sd]|nop|j)")
VECTOR_REGISTER = re.compile(r"%[xyz]mm(\d+)")


class ReadError(Exception):
    """The executable cannot be read; the text says why in one line."""


@dataclasses.dataclass(frozen=True)
class Instruction:
    address: int
    raw: bytes
    mnemonic: str  # without the prefix words (rep, cs, data16 …) that objdump writes before it
    operands: tuple
    comment: str  # objdump's note after "#": the address a rip-relative operand refers to
    text: str  # the instruction as objdump writes it, without the note

    @property
    def target(self) -> int | None:
        """The address a direct jump or call goes to."""
        if not (BRANCH.fullmatch(self.mnemonic) and self.operands):
            return None
        match = re.match(r"([0-9a-f]+)\b", self.operands[0])
        return int(match[1], 16) if match else None

    @property
    def is_jump(self) -> bool:
        return self.mnemonic != "call" and self.target is not None

    @property
    def constant(self) -> int | None:
        """The address that a rip-relative operand refers to."""
        match = re.match(r"([0-9a-f]+)\b", self.comment)
        return int(match[1], 16) if match and "(%rip)" in self.text else None

    def listing(self) -> str:
        return f"{self.address:x}: {self.text}"


@dataclasses.dataclass(frozen=True)
class Placement:
    """Where a loop lies in memory, which decides how the front end fetches it."""

    line_offset: int  # the head's offset in its 64-byte line
    size: int  # bytes from the head to the end of the last branch back
    crosses_16: bool  # whether the loop's bytes span a multiple of 16
    crosses_32: bool
    crosses_64: bool
    padding: int  # bytes of no-operation instructions laid just before the head

    def text(self) -> str:
        if self.crosses_64:
            crossing = "crossing a 64-byte line boundary"
        elif self.crosses_32:
            crossing = "crossing a 32-byte boundary, not a 64-byte one"
        elif self.crosses_16:
            crossing = "crossing a 16-byte boundary, not a 32-byte one"
        else:
            crossing = "within one 16-byte block"
        padding = f"{self.padding} byte" + ("" if self.padding == 1 else "s")
        return (
            f"{self.size} bytes from byte {self.line_offset} of a 64-byte line, {crossing};"
            f" {padding} of padding before it"
        )


@dataclasses.dataclass
class Loop:
    start: int  # the head
    end: int  # the furthest branch back to the head
    instructions: list
    padding: int = 0  # bytes of no-operation instructions laid just before the head

    @property
    def placement(self) -> "Placement | None":
        """The loop's Placement, None where its instructions are not known."""
        if not self.instructions:
            return None
        last = self.instructions[-1]
        size = last.address + len(last.raw) - self.start
        crosses = {
            boundary: self.start // boundary != (self.start + size - 1) // boundary
            for boundary in (16, 32, 64)
        }
        return Placement(self.start % 64, size, crosses[16], crosses[32], crosses[64], self.padding)


@dataclasses.dataclass
class Section:
    name: str
    address: int
    size: int
    file_offset: int
    contents: bool  # whether the file holds its bytes


@dataclasses.dataclass
class Program:
    path: str
    instructions: list  # of every code section, by address
    functions: dict  # name without parameter list -> {(start, end)}
    objects: dict  # name -> address
    sections: list


def objdump_for(path: str) -> str:
    return "x86_64-w64-mingw32-objdump" if path.endswith(".exe") else "objdump"


def objdump_output(objdump: str, *arguments: str) -> list[str]:
    try:
        done = subprocess.run(
            [objdump, *arguments],
            capture_output=True,
            text=True,
            errors="replace",
            timeout=OBJDUMP_SECONDS,
        )
    except OSError as error:
        raise ReadError(f"cannot run {objdump}: {error.strerror}") from None
    except subprocess.TimeoutExpired:
        raise ReadError(f"{objdump} took more than {OBJDUMP_SECONDS} s") from None
    if done.returncode != 0:
        problem = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        raise ReadError(f"{objdump} {' '.join(arguments)}: {problem}")
    return done.stdout.splitlines()


def split_operands(text: str) -> tuple[str, ...]:
    operands, depth, current = [], 0, ""
    for character in text:
        if character == "," and depth == 0:
            operands.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1, "<": 1, ">": -1}.get(character, 0)
        current += character
    if current.strip():
        operands.append(current.strip())
    return tuple(operands)


def parse_instruction(line: str) -> Instruction | None:
    """The instruction of one line of objdump -d -w, or None for any other line."""
    match = INSTRUCTION_LINE.match(line)
    if not match:
        return None
    address, raw, text = match.groups()
    text, _, comment = text.partition("#")
    text = text.strip()
    words = text.split(None, 1)
    while len(words) == 2 and words[0] in PREFIX_WORDS:
        words = words[1].split(None, 1)
    if not words or words[0] == "(bad)":
        return None
    operands = split_operands(words[1]) if len(words) == 2 else ()
    return Instruction(
        int(address, 16), bytes.fromhex(raw), words[0], operands, comment.strip(), text
    )


def parse_disassembly(lines: list[str]) -> list[Instruction]:
    return [insn for insn in map(parse_instruction, lines) if insn is not None]


def parse_sections(lines: list[str]) -> list[Section]:
    """The sections of objdump -h; each one's flags stand on the line after it."""
    sections = []
    for line, flags in zip(lines, lines[1:] + [""]):
        match = SECTION_LINE.match(line)
        if match:
            _, name, size, address, offset = match.groups()
            sections.append(
                Section(name, int(address, 16), int(size, 16), int(offset, 16), "CONTENTS" in flags)
            )
    return sections


def base_name(symbol: str) -> str:
    """The symbol without its parameter list: "f(int)" is "f"."""
    if not symbol.endswith(")"):
        return symbol
    depth = 0
    for position in range(len(symbol) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(symbol[position], 0)
        if depth == 0:
            return symbol[:position]
    return symbol


def parse_symbols(
    lines: list[str], section_addresses: list[int]
) -> tuple[dict[str, set[tuple[int, int]]], dict[str, int]]:
    """Function ranges and object addresses by base name, from objdump -t."""
    starts, objects = collections.defaultdict(set), {}
    for line in lines:
        elf = ELF_SYMBOL.match(line)
        pe = PE_SYMBOL.match(line)
        if elf:
            address, flags, _, size, name = elf.groups()
            address, size = int(address, 16), int(size, 16)
            if flags[6] == "F":
                starts[base_name(name)].add((address, size))
            elif flags[6] == "O":
                objects[base_name(name)] = address
        elif pe and 0 < int(pe[1]) <= len(section_addresses):
            section, kind, value, name = pe.groups()
            address = section_addresses[int(section) - 1] + int(value, 16)
            if int(kind, 16) == PE_FUNCTION_TYPE:
                starts[base_name(name)].add((address, 0))
            else:
                objects[base_name(name)] = address
    # Where the format gives no size, a function ends where the next begins.
    boundaries = sorted({address for ranges in starts.values() for address, _ in ranges})
    functions = collections.defaultdict(set)
    for name, ranges in starts.items():
        for address, size in ranges:
            following = boundaries[bisect.bisect_right(boundaries, address) :]
            end = address + size if size else (following[0] if following else address)
            functions[name].add((address, end))
    return dict(functions), objects


def check_file(path: str) -> None:
    try:
        status = os.stat(path)
    except OSError as error:
        raise ReadError(f"cannot read {path}: {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        raise ReadError(f"{path} is not a regular file")
    if status.st_size > MAX_EXECUTABLE_BYTES:
        raise ReadError(f"{path} is larger than {MAX_EXECUTABLE_BYTES >> 20} MiB")


def load(path: str, objdump: str | None = None) -> Program:
    """The program in the executable at path; ReadError where it cannot be read."""
    check_file(path)
    objdump = objdump or objdump_for(path)
    sections = parse_sections(objdump_output(objdump, "-h", path))
    instructions = parse_disassembly(
        objdump_output(objdump, "-d", "-C", "-w", "--insn-width=15", path)
    )
    functions, objects = parse_symbols(
        objdump_output(objdump, "-t", "-C", path), [section.address for section in sections]
    )
    return Program(path, instructions, functions, objects, sections)


def read_bytes(program: Program, address: int, count: int) -> bytes | None:
    """The count bytes the file holds at address, or None where it holds no such bytes."""
    for section in program.sections:
        if (
            section.contents
            and section.address <= address
            and address + count <= section.address + section.size
        ):
            try:
                with open(program.path, "rb") as executable:
                    executable.seek(section.file_offset + address - section.address)
                    data = executable.read(count)
            except OSError:
                return None
            return data if len(data) == count else None
    return None


def instructions_within(program: Program, start: int, end: int) -> list[Instruction]:
    addresses = [insn.address for insn in program.instructions]
    return program.instructions[
        bisect.bisect_left(addresses, start) : bisect.bisect_left(addresses, end)
    ]


def function(program: Program, name: str) -> list[Instruction]:
    """The instructions of the function named name; LookupError unless it is defined once."""
    ranges = program.functions.get(name, set())
    if len(ranges) != 1:
        raise LookupError(f"{name}: {len(ranges)} definitions in {program.path}")
    return instructions_within(program, *next(iter(ranges)))


def folded_names(program: Program, name: str) -> list[str]:
    """The other names of the function named name: those that start at its address."""
    starts = {start for start, _ in program.functions.get(name, ())}
    return sorted(
        other
        for other, ranges in program.functions.items()
        if other != name and starts & {start for start, _ in ranges}
    )


def reaches(instructions: list[Instruction], start: int, goal: int) -> bool:
    """Whether control entering instructions[start] can arrive at instructions[goal]."""
    position = {insn.address: n for n, insn in enumerate(instructions)}
    pending, seen = [start], set()
    while pending:
        index = pending.pop()
        if index in seen or index >= len(instructions):
            continue
        if index == goal:
            return True
        seen.add(index)
        insn = instructions[index]
        if ENDS_FLOW.match(insn.mnemonic):
            continue
        if insn.is_jump and insn.target in position:
            pending.append(position[insn.target])
        if insn.mnemonic != "jmp":
            pending.append(index + 1)
    return False


def padding_before(instructions: list[Instruction], head: int) -> int:
    """Bytes of the no-operation instructions that lie, without a gap, just
    before instructions[head]."""
    padding, following = 0, instructions[head].address
    for insn in reversed(instructions[:head]):
        if not is_nop(insn) or insn.address + len(insn.raw) != following:
            break
        padding += len(insn.raw)
        following = insn.address
    return padding


def is_nop(insn: Instruction) -> bool:
    return insn.mnemonic.startswith("nop") or (
        insn.mnemonic == "xchg" and insn.operands == ("%ax", "%ax")
    )


def innermost_loops(instructions: list[Instruction]) -> list[Loop]:
    """The innermost loops among the instructions (of one function), by address."""
    position = {insn.address: n for n, insn in enumerate(instructions)}
    ends = {}
    for n, insn in enumerate(instructions):
        target = insn.target if insn.is_jump else None
        head = position.get(target) if target is not None and target <= insn.address else None
        if head is not None and reaches(instructions, head, n):
            ends[head] = n
    spans = sorted(ends.items())
    return [
        Loop(
            instructions[head].address,
            instructions[end].address,
            instructions[head : end + 1],
            padding_before(instructions, head),
        )
        for head, end in spans
        if not any((h, e) != (head, end) and head <= h and e <= end for h, e in spans)
    ]


def general_registers() -> dict[str, tuple[str, int]]:
    """Every name of each general-purpose register -> (its 64-bit name, its width in bits)."""
    names = {}
    for base in "abcd":
        names.update(
            {
                f"r{base}x": (f"r{base}x", 64),
                f"e{base}x": (f"r{base}x", 32),
                f"{base}x": (f"r{base}x", 16),
                f"{base}l": (f"r{base}x", 8),
                f"{base}h": (f"r{base}x", 8),
            }
        )
    for base in ("si", "di", "bp", "sp"):
        names.update(
            {
                f"r{base}": (f"r{base}", 64),
                f"e{base}": (f"r{base}", 32),
                base: (f"r{base}", 16),
                base + "l": (f"r{base}", 8),
            }
        )
    for number in range(8, 16):
        names.update(
            {
                f"r{number}{suffix}": (f"r{number}", bits)
                for suffix, bits in (("", 64), ("d", 32), ("w", 16), ("b", 8))
            }
        )
    return names


GENERAL_REGISTERS = general_registers()


def register(operand: str) -> str | None:
    """The register an operand names, the same for all its widths (rax for %eax,
    xmm1 for %ymm1), or None for an immediate or a memory operand."""
    if not operand.startswith("%"):
        return None
    name = operand[1:]
    vector = VECTOR_REGISTER.fullmatch(operand)
    if vector:
        return "xmm" + vector[1]
    return GENERAL_REGISTERS.get(name, (name, None))[0]


def register_bits(operand: str) -> int | None:
    """The width of a general-purpose register operand, or None for any other."""
    return GENERAL_REGISTERS.get(operand.lstrip("%"), (None, None))[1]


def immediate(operand: str, bits: int) -> int | None:
    """The value of an immediate operand, read as a signed number of bits."""
    if not operand.startswith("$"):
        return None
    value = int(operand[1:], 0) % (1 << bits)
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


def uses_vector_registers(insn: Instruction) -> bool:
    return any(VECTOR_REGISTER.search(operand) for operand in insn.operands)


def written(insn: Instruction) -> set[str]:
    """The registers an instruction writes, as named by register()."""
    if NO_WRITE.match(insn.mnemonic) or not insn.operands:
        return set()
    names = {register(insn.operands[-1])}
    if insn.mnemonic == "xchg":
        names.add(register(insn.operands[0]))
    return {name for name in names if name is not None}


def constant_step(insn: Instruction) -> tuple[str, int] | None:
    """(register operand, amount) where the instruction adds a constant to a
    general-purpose register in place, else None."""
    ops = insn.operands
    if insn.mnemonic in ("inc", "dec") and len(ops) == 1 and register_bits(ops[0]):
        return ops[0], 1 if insn.mnemonic == "inc" else -1
    bits = register_bits(ops[1]) if len(ops) == 2 else None
    if insn.mnemonic in ("add", "sub") and bits:
        amount = immediate(ops[0], bits)
        if amount is not None:
            return ops[1], amount if insn.mnemonic == "add" else -amount
    if insn.mnemonic == "lea" and len(ops) == 2 and register_bits(ops[1]):
        match = re.fullmatch(r"(-?0x[0-9a-f]+|-?\d+)\((%\w+)\)", ops[0])
        if match and register(match[2]) == register(ops[1]):
            return ops[1], int(match[1], 0)
    return None

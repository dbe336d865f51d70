"""Elements per iteration of a kernel's loop, read from the loop itself: in a
vector loop, the per-lane constant that the index vector is advanced by (its
value read from the executable); in a scalar loop, the constant that the
register deciding the loop's branch is advanced by. The index's width is that
of the lanes or the register so advanced."""

import dataclasses
import re

from . import disassembly
from .disassembly import Instruction, Loop, register, written

LANE_BYTES = {"b": 1, "w": 2, "d": 4, "q": 8}
PACKED_ADD = re.compile(r"v?padd([dq])")
FLAG_SETTER = re.compile(r"(cmp|test|add|sub|inc|dec)")
# (elements per iteration, lanes, the index's width in bits, how they were found)
Step = tuple[int | None, int | None, int | None, str]


@dataclasses.dataclass
class Code:
    """A function's instructions and the program they are in."""

    program: disassembly.Program
    instructions: list


def lanes(data: bytes, width: int) -> list[int]:
    return [
        int.from_bytes(data[at : at + width], "little", signed=True)
        for at in range(0, len(data), width)
    ]


def vector_width(operand: str) -> int:
    return 32 if operand.startswith("%ymm") else 16


def writers(instructions: list[Instruction], name: str | None) -> list[Instruction]:
    return [i for i in instructions if name in written(i)]


def memory_bytes(code: Code, insn: Instruction, count: int) -> bytes | None:
    if insn.constant is None or code.program is None:
        return None
    return disassembly.read_bytes(code.program, insn.constant, count)


def last_writer(code: Code, name: str | None, index: int) -> int | None:
    for position in range(index - 1, -1, -1):
        if name in written(code.instructions[position]):
            return position
    return None


def register_value(code: Code, name: str | None, index: int) -> int | None:
    """The constant a general-purpose register holds at the instruction at
    index, where the code before it sets one."""
    position = last_writer(code, name, index)
    if position is None:
        return None
    insn = code.instructions[position]
    source = insn.operands[0] if insn.operands else ""
    if insn.mnemonic == "mov":
        return disassembly.immediate(source, 64)
    if insn.mnemonic == "xor" and register(source) == name:
        return 0
    return None


def vector_value(code: Code, operand: str, index: int) -> bytes | None:
    """Bytes of a vector operand as the instruction at index sees them, where
    the function's code before it gives them from constants alone."""
    name = register(operand)
    if name is None:
        at = code.instructions[index]
        return memory_bytes(code, at, vector_width(at.operands[-1]))
    position = last_writer(code, name, index)
    if position is None:
        return None
    insn = code.instructions[position]
    mnemonic = insn.mnemonic.removeprefix("v")
    operands = insn.operands
    size = vector_width(operands[-1])
    source = operands[0]
    if re.fullmatch(r"mov(dq[au]|[au]p[sd])|lddqu", mnemonic):
        return vector_value(code, source, position)
    extend = re.fullmatch(r"pmov([sz])x([bwd])([wdq])", mnemonic)
    if extend and register(source) is None:
        narrow, wide = LANE_BYTES[extend[2]], LANE_BYTES[extend[3]]
        data = memory_bytes(code, insn, size // wide * narrow)
        if data is None:
            return None
        signed = extend[1] == "s"
        return b"".join(
            int.from_bytes(data[at : at + narrow], "little", signed=signed).to_bytes(
                wide, "little", signed=signed
            )
            for at in range(0, len(data), narrow)
        )
    broadcast = {
        "broadcastss": 4,
        "pbroadcastd": 4,
        "pbroadcastq": 8,
        "broadcastsd": 8,
        "movddup": 8,
    }
    if mnemonic in broadcast:
        width = broadcast[mnemonic]
        if register(source) is None:
            data = memory_bytes(code, insn, width)
        else:
            data = vector_value(code, source, position)
        return data[:width] * (size // width) if data else None
    if mnemonic in ("movd", "movq") and register(source) is None:
        width = 4 if mnemonic == "movd" else 8
        data = memory_bytes(code, insn, width)
        return data + bytes(size - width) if data else None
    if mnemonic in ("movd", "movq"):
        value = register_value(code, register(source), position)
        width = 4 if mnemonic == "movd" else 8
        if value is None:
            return None
        return (value % (1 << 8 * width)).to_bytes(width, "little") + bytes(size - width)
    if mnemonic == "pshufd":
        data = vector_value(code, operands[1], position)
        order = disassembly.immediate(operands[0], 64)
        if data is None or order is None:
            return None
        words = [data[at : at + 4] for at in range(0, 16, 4)]
        return b"".join(words[(order >> 2 * lane) & 3] for lane in range(4))
    if mnemonic == "punpcklqdq":
        high, low = operands[0], operands[-2]
        parts = [vector_value(code, low, position), vector_value(code, high, position)]
        low_bytes, high_bytes = parts
        return low_bytes[:8] + high_bytes[:8] if low_bytes and high_bytes else None
    if mnemonic == "pxor" and len(set(map(register, operands))) == 1:
        return bytes(size)
    return None


def vector_index_step(loop: Loop, code: Code) -> Step:
    steps = set()
    for insn in loop.instructions:
        add = PACKED_ADD.fullmatch(insn.mnemonic)
        if not add:
            continue
        operands = insn.operands
        target = register(operands[-1])
        sources = operands[:-1] if len(operands) == 3 else operands
        if target not in map(register, sources) or len(writers(loop.instructions, target)) != 1:
            continue
        others = [s for s in sources if register(s) != target] or sources[:1]
        other = others[0]
        if register(other) is not None and writers(loop.instructions, register(other)):
            continue
        data = vector_value(code, other, code.instructions.index(insn))
        if data is None:
            return (
                None,
                None,
                None,
                (f"{insn.text}: the step's value is not a constant that can" " be read"),
            )
        moving = [value for value in lanes(data, LANE_BYTES[add[1]]) if value]
        if len(set(moving)) != 1:
            return None, None, None, f"{insn.text}: lanes step unevenly {moving}"
        steps.add((moving[0], len(moving), 8 * LANE_BYTES[add[1]], insn.text))
    if len({step[:3] for step in steps}) > 1:
        return (
            None,
            None,
            None,
            (
                "several vector indices step differently: "
                + "; ".join(step[3] for step in sorted(steps))
            ),
        )
    if steps:
        step, count, bits, text = steps.pop()
        return (
            abs(step),
            count,
            bits,
            (
                f"each of the {count} {bits}-bit lanes of the index vector"
                f" advances by {step} ({text})"
            ),
        )
    return None, None, None, ""


def counter_step(loop: Loop) -> Step:
    branch = loop.instructions[-1]
    setter = next(
        (i for i in reversed(loop.instructions[:-1]) if FLAG_SETTER.match(i.mnemonic)), None
    )
    if setter is None:
        return None, None, None, f"no comparison before {branch.text}"
    for name in [register(o) for o in setter.operands if register(o)]:
        updates = writers(loop.instructions, name)
        if len(updates) != 1:
            continue
        step = disassembly.constant_step(updates[0])
        if step and register(step[0]) == name and step[1]:
            amount, bits = abs(step[1]), disassembly.register_bits(step[0])
            return (
                amount,
                1,
                bits,
                (f"the {bits}-bit counter {step[0]} advances by {amount}" f" ({updates[0].text})"),
            )
    return None, None, None, f"no register of {setter.text} advances by a constant"


def is_vector_loop(loop: Loop) -> bool:
    return any(map(disassembly.uses_vector_registers, loop.instructions))


def index_step(loop: Loop, code: Code) -> Step:
    """(elements per iteration, lanes, the index's width in bits, how they were found)."""
    found = vector_index_step(loop, code)
    if found[0] or found[3]:
        return found
    if is_vector_loop(loop):
        # A vector loop's counter may count iterations rather than elements.
        return None, None, None, "a vector loop whose index vector has no constant step"
    return counter_step(loop)

"""The innermost loops of the kernels in an executable, with llvm-mca's
predicted throughput.

A kernel's innermost loops are the backward branches inside it that enclose
no other backward branch. Elements per iteration are the index step, read
from the loop itself: in a vector loop, the per-lane constant that the index
vector is advanced by (its value read from the executable); in a scalar loop,
the constant that the register deciding the loop's branch is advanced by. Of
several innermost loops (a main loop and its remainder) the one that runs the
bulk of the elements is predicted: a vector loop before a scalar one, then
the one with the largest step.
Predicted cycles per element = llvm-mca's total cycles / iterations of the
loop body, divided by the elements per iteration."""

import re
import subprocess
from dataclasses import dataclass, field

MCA = "llvm-mca-19"
MCA_ITERATIONS = 1000


@dataclass
class Instruction:
    address: int
    text: str
    mnemonic: str
    operands: list
    target: int = None  # branch target
    constant: int = None  # address of a rip-relative operand

    def listing(self):
        return f"{self.address:x}: {self.text}"


@dataclass
class Loop:
    start: int
    end: int
    instructions: list
    elements: int = None
    # Lanes of the index that the step advances; 1 in a scalar loop.
    lanes: int = None
    step_how: str = ""


@dataclass
class KernelLoop:
    kernel: str
    address: int = None
    same_code_as: list = field(default_factory=list)
    loops: list = field(default_factory=list)
    chosen: Loop = None
    cycles_per_iteration: float = None
    problem: str = ""

    @property
    def cycles_per_element(self):
        if self.cycles_per_iteration is None or not self.chosen or not self.chosen.elements:
            return None
        return self.cycles_per_iteration / self.chosen.elements


def binutils(executable, tool):
    return f"x86_64-w64-mingw32-{tool}" if executable.endswith(".exe") else tool


def host_cpu():
    """The processor name that LLVM's own host detection gives, as llvm-mca
    takes it for -mcpu; None without llvm-mca."""
    try:
        version = subprocess.run([MCA, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    match = re.search(r"Host CPU:\s*(\S+)", version)
    return match[1] if match else "x86-64"


INSTRUCTION_LINE = re.compile(r"\s*([0-9a-f]+):\t(.*)")
FUNCTION_LINE = re.compile(r"([0-9a-f]+) <(.*)>:")
BRANCH = re.compile(r"(j[a-z]+|call)\s+([0-9a-f]+) <[^>]*>")


def split_operands(text):
    operands, depth, current = [], 0, ""
    for char in text:
        if char == "," and depth == 0:
            operands.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1}.get(char, 0)
        current += char
    if current.strip():
        operands.append(current.strip())
    return operands


def parse_instruction(address, text):
    body, _, comment = text.partition("#")
    body = body.strip()
    words = body.split(None, 1)
    instruction = Instruction(address, body, words[0] if words else "", [])
    branch = BRANCH.search(body)
    if branch:
        instruction.mnemonic = branch[1]
        instruction.target = int(branch[2], 16)
        return instruction
    instruction.operands = split_operands(words[1]) if len(words) > 1 else []
    constant = re.match(r"\s*([0-9a-f]+)", comment)
    if "(%rip)" in body and constant:
        instruction.constant = int(constant[1], 16)
    return instruction


def disassemble(executable):
    """Every function of the executable's code: name -> list of Instruction."""
    listing = subprocess.run([binutils(executable, "objdump"), "-d", "--no-show-raw-insn", "-C", executable],
                             capture_output=True, text=True, check=True).stdout
    functions, current = {}, None
    for line in listing.splitlines():
        function = FUNCTION_LINE.match(line)
        if function:
            current = functions.setdefault(function[2], [])
            continue
        instruction = INSTRUCTION_LINE.match(line)
        if instruction and current is not None:
            current.append(parse_instruction(int(instruction[1], 16), instruction[2]))
    return functions


def symbol_addresses(executable):
    """Function name -> address; names folded into one function share one."""
    listing = subprocess.run([binutils(executable, "nm"), "-C", executable],
                             capture_output=True, text=True, check=True).stdout
    addresses = {}
    for line in listing.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in "Tt":
            addresses[parts[2]] = int(parts[0], 16)
    return addresses


def read_bytes(executable, address, count):
    dump = subprocess.run([binutils(executable, "objdump"), "-s", f"--start-address={address:#x}",
                           f"--stop-address={address + count:#x}", executable],
                          capture_output=True, text=True, check=True).stdout
    data = b""
    for line in dump.splitlines():
        row = re.match(r"\s([0-9a-f]+)((?: [0-9a-f]{2,8}){1,4})", line)
        if row and int(row[1], 16) == address + len(data):
            data += bytes.fromhex(row[2].replace(" ", ""))
    return data if len(data) == count else None


def gpr_names():
    """Every name of each general-purpose register -> its 64-bit name."""
    names = {}
    for base in "abcd":
        names.update({name: f"r{base}x" for name in (f"r{base}x", f"e{base}x", f"{base}x", f"{base}l", f"{base}h")})
    for base in ("si", "di", "bp", "sp"):
        names.update({name: f"r{base}" for name in (f"r{base}", f"e{base}", base, base + "l")})
    for number in range(8, 16):
        names.update({f"r{number}{suffix}": f"r{number}" for suffix in ("", "d", "w", "b")})
    return names


GPR_NAMES = gpr_names()

def register(operand):
    """Canonical name of a register operand (all widths of one register
    alike), or None for an immediate or a memory operand."""
    if not operand.startswith("%"):
        return None
    name = operand[1:]
    vector = re.fullmatch(r"[xyz]mm(\d+)", name)
    if vector:
        return "xmm" + vector[1]
    return GPR_NAMES.get(name, name)


def operand_bits(operand):
    name = operand.lstrip("%")
    if re.fullmatch(r"r\d+d", name) or name.startswith("e"):
        return 32
    return 64


def immediate(operand, bits):
    if not operand.startswith("$"):
        return None
    value = int(operand[1:], 0)
    return value - (1 << bits) if value >= 1 << (bits - 1) else value


NO_WRITE = re.compile(r"(cmp|test|v?ptest|v?u?comis[sd]|nop|j)")


def written(instruction):
    if NO_WRITE.match(instruction.mnemonic) or not instruction.operands:
        return set()
    names = {register(instruction.operands[-1])}
    if instruction.mnemonic == "xchg":
        names.add(register(instruction.operands[0]))
    return names - {None}


def writers(instructions, name):
    return [i for i in instructions if name in written(i)]


ENDS_FLOW = re.compile(r"(ret|ud2|int3|hlt)")


def reaches(instructions, start, goal):
    """Whether control entering at address start can arrive at address goal
    within the function."""
    index_of = {i.address: n for n, i in enumerate(instructions)}
    pending, seen = [index_of[start]], set()
    while pending:
        index = pending.pop()
        if index in seen or index >= len(instructions):
            continue
        seen.add(index)
        instruction = instructions[index]
        if instruction.address == goal:
            return True
        if ENDS_FLOW.match(instruction.mnemonic):
            continue
        if instruction.target is not None and instruction.mnemonic != "call":
            if instruction.target in index_of:
                pending.append(index_of[instruction.target])
            if instruction.mnemonic == "jmp":
                continue
        pending.append(index + 1)
    return False


def innermost_loops(instructions):
    """A backward branch closes a loop where its target leads back to it; a
    backward jump into shared tail code does not."""
    start, end = instructions[0].address, instructions[-1].address
    spans = [(i.target, i.address) for i in instructions
             if i.target is not None and i.mnemonic != "call" and start <= i.target <= i.address <= end
             and reaches(instructions, i.target, i.address)]
    loops = []
    for low, high in spans:
        if any((low, high) != (a, b) and low <= a and b <= high for a, b in spans):
            continue
        loops.append(Loop(low, high, [i for i in instructions if low <= i.address <= high]))
    return loops


LANE_BYTES = {"b": 1, "w": 2, "d": 4, "q": 8}


def lanes(data, width):
    return [int.from_bytes(data[at:at + width], "little", signed=True) for at in range(0, len(data), width)]


def vector_width(operand):
    return 32 if operand.startswith("%ymm") else 16


@dataclass
class Code:
    """A function's instructions and the executable they are in."""
    executable: str
    instructions: list


def memory_bytes(code, instruction, count):
    if instruction.constant is None:
        return None
    return read_bytes(code.executable, instruction.constant, count)


def last_writer(code, name, index):
    for position in range(index - 1, -1, -1):
        if name in written(code.instructions[position]):
            return position
    return None


def register_value(code, name, index):
    """The constant a general-purpose register holds at the instruction at
    index, where the code before it sets one."""
    position = last_writer(code, name, index)
    if position is None:
        return None
    instruction = code.instructions[position]
    source = instruction.operands[0] if instruction.operands else ""
    if instruction.mnemonic == "mov":
        return immediate(source, 64)
    if instruction.mnemonic == "xor" and register(source) == name:
        return 0
    return None


def vector_value(code, operand, index):
    """Bytes of a vector operand as the instruction at index sees them, where
    the function's code before it gives them from constants alone."""
    name = register(operand)
    if name is None:
        at = code.instructions[index]
        return memory_bytes(code, at, vector_width(at.operands[-1]))
    position = last_writer(code, name, index)
    if position is None:
        return None
    instruction = code.instructions[position]
    mnemonic = instruction.mnemonic.removeprefix("v")
    operands = instruction.operands
    size = vector_width(operands[-1])
    source = operands[0]
    if re.fullmatch(r"mov(dq[au]|[au]p[sd])|lddqu", mnemonic):
        return vector_value(code, source, position)
    extend = re.fullmatch(r"pmov([sz])x([bwd])([wdq])", mnemonic)
    if extend and register(source) is None:
        narrow, wide = LANE_BYTES[extend[2]], LANE_BYTES[extend[3]]
        data = memory_bytes(code, instruction, size // wide * narrow)
        if data is None:
            return None
        signed = extend[1] == "s"
        return b"".join(int.from_bytes(data[at:at + narrow], "little", signed=signed)
                        .to_bytes(wide, "little", signed=signed) for at in range(0, len(data), narrow))
    broadcast = {"broadcastss": 4, "pbroadcastd": 4, "pbroadcastq": 8, "broadcastsd": 8, "movddup": 8}
    if mnemonic in broadcast:
        width = broadcast[mnemonic]
        if register(source) is None:
            data = memory_bytes(code, instruction, width)
        else:
            data = vector_value(code, source, position)
        return data[:width] * (size // width) if data else None
    if mnemonic in ("movd", "movq") and register(source) is None:
        width = 4 if mnemonic == "movd" else 8
        data = memory_bytes(code, instruction, width)
        return data + bytes(size - width) if data else None
    if mnemonic in ("movd", "movq"):
        value = register_value(code, register(source), position)
        width = 4 if mnemonic == "movd" else 8
        if value is None:
            return None
        return (value % (1 << 8 * width)).to_bytes(width, "little") + bytes(size - width)
    if mnemonic == "pshufd":
        data = vector_value(code, operands[1], position)
        order = immediate(operands[0], 64)
        if data is None or order is None:
            return None
        words = [data[at:at + 4] for at in range(0, 16, 4)]
        return b"".join(words[(order >> 2 * lane) & 3] for lane in range(4))
    if mnemonic == "punpcklqdq":
        high, low = operands[0], operands[-2]
        parts = [vector_value(code, low, position), vector_value(code, high, position)]
        return parts[0][:8] + parts[1][:8] if all(parts) else None
    if mnemonic == "pxor" and len(set(map(register, operands))) == 1:
        return bytes(size)
    return None


PACKED_ADD = re.compile(r"v?padd([dq])")


def vector_index_step(loop, code):
    steps = set()
    for instruction in loop.instructions:
        add = PACKED_ADD.fullmatch(instruction.mnemonic)
        if not add:
            continue
        operands = instruction.operands
        target = register(operands[-1])
        sources = operands[:-1] if len(operands) == 3 else operands
        if target not in map(register, sources) or len(writers(loop.instructions, target)) != 1:
            continue
        others = [s for s in sources if register(s) != target] or sources[:1]
        other = others[0]
        if register(other) is not None and writers(loop.instructions, register(other)):
            continue
        data = vector_value(code, other, code.instructions.index(instruction))
        if data is None:
            return None, None, f"{instruction.text}: the step's value is not a constant that can be read"
        moving = [value for value in lanes(data, LANE_BYTES[add[1]]) if value]
        if len(set(moving)) != 1:
            return None, None, f"{instruction.text}: lanes step unevenly {moving}"
        steps.add((moving[0], len(moving), instruction.text))
    if len({(step, count) for step, count, _ in steps}) > 1:
        return None, None, "several vector indices step differently: " + "; ".join(t for _, _, t in sorted(steps))
    if steps:
        step, count, text = steps.pop()
        return abs(step), count, f"each of the {count} lanes of the index vector advances by {step} ({text})"
    return None, None, ""


FLAG_SETTER = re.compile(r"(cmp|test|add|sub|inc|dec)")


def counter_step(loop):
    branch = loop.instructions[-1]
    setter = next((i for i in reversed(loop.instructions[:-1]) if FLAG_SETTER.match(i.mnemonic)), None)
    if setter is None:
        return None, None, f"no comparison before {branch.text}"
    candidates = [register(o) for o in setter.operands if register(o)]
    for name in candidates:
        updates = writers(loop.instructions, name)
        if len(updates) != 1:
            continue
        update = updates[0]
        operands = update.operands
        step = None
        if update.mnemonic in ("add", "sub") and register(operands[-1]) == name:
            step = immediate(operands[0], operand_bits(operands[-1]))
        elif update.mnemonic in ("inc", "dec"):
            step = 1
        elif update.mnemonic == "lea":
            offset = re.fullmatch(r"(-?0x[0-9a-f]+|-?\d+)?\((%\w+)\)", operands[0])
            if offset and register(offset[2]) == name:
                step = int(offset[1] or "0", 0)
        if step:
            return abs(step), 1, f"the counter %{name} advances by {abs(step)} ({update.text})"
    return None, None, f"no register of {setter.text} advances by a constant"


def is_vector_loop(loop):
    return any("%xmm" in i.text or "%ymm" in i.text for i in loop.instructions)


def index_step(loop, code):
    """(elements per iteration, lanes, how they were found)."""
    found = vector_index_step(loop, code)
    if found[0] or found[2]:
        return found
    if is_vector_loop(loop):
        # A vector loop's counter may count iterations rather than elements.
        return None, None, "a vector loop whose index vector has no constant step"
    return counter_step(loop)


def mca_source(loop):
    labels = {i.address for i in loop.instructions}
    lines = []
    for instruction in loop.instructions:
        if instruction.address in {i.target for i in loop.instructions}:
            lines.append(f".L{instruction.address:x}:")
        text = instruction.text
        if instruction.target is not None:
            label = f".L{instruction.target:x}" if instruction.target in labels else ".Lout"
            text = f"{instruction.mnemonic} {label}"
        lines.append("\t" + text)
    lines.append(".Lout:")
    return "\n".join(lines) + "\n"


def predict(loop, cpu):
    """llvm-mca's cycles per iteration of the loop body, or an error text."""
    if cpu is None:
        return None, f"no {MCA} (Debian's package llvm-19)"
    done = subprocess.run([MCA, "-mtriple=x86_64", f"-mcpu={cpu}", f"-iterations={MCA_ITERATIONS}", "-"],
                          input=mca_source(loop), capture_output=True, text=True)
    iterations = re.search(r"^Iterations:\s+(\d+)", done.stdout, re.M)
    cycles = re.search(r"^Total Cycles:\s+(\d+)", done.stdout, re.M)
    if done.returncode != 0 or not iterations or not cycles:
        return None, (done.stderr.strip().splitlines() or ["no figures"])[0]
    return int(cycles[1]) / int(iterations[1]), ""


def analyse(executable, kernels, cpu):
    """KernelLoop for each kernel name, in the given order."""
    try:
        functions = disassemble(executable)
        addresses = symbol_addresses(executable)
    except (OSError, subprocess.CalledProcessError) as error:
        return [KernelLoop(kernel, problem=f"cannot read {executable}: {error}") for kernel in kernels]
    by_address = {}
    for name, instructions in functions.items():
        if instructions:
            by_address[instructions[0].address] = instructions
    predictions = {}
    analysed = []
    for kernel in kernels:
        result = KernelLoop(kernel)
        analysed.append(result)
        symbol = f"{kernel}(int)"
        result.address = addresses.get(symbol)
        instructions = by_address.get(result.address)
        if instructions is None:
            result.problem = f"no function {symbol} in {executable}"
            continue
        result.same_code_as = sorted(k.removesuffix("(int)") for k, a in addresses.items()
                                     if a == result.address and k != symbol)
        result.loops = innermost_loops(instructions)
        if not result.loops:
            result.problem = "no loop in the function"
            continue
        code = Code(executable, instructions)
        for loop in result.loops:
            loop.elements, loop.lanes, loop.step_how = index_step(loop, code)
        result.chosen = max(result.loops, key=lambda loop: (is_vector_loop(loop), loop.elements or 0))
        if result.address not in predictions:
            predictions[result.address] = predict(result.chosen, cpu)
        result.cycles_per_iteration, problem = predictions[result.address]
        result.problem = problem or ("" if result.chosen.elements else result.chosen.step_how)
    return analysed

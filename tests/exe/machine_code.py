"""Reads the machine code of a built executable (ELF or PE) through objdump.

usage: import machine_code; program = machine_code.load(PATH, objdump="objdump")

A program holds every instruction of its code sections, its symbols and the
source file that the debug information (PATH.debug) gives for each function
start. Functions are looked up by name without their parameter list; two
names folded onto one address by the linker give the same instructions.
Loops are found by backward branches; the innermost ones are those that hold
no other loop."""

import collections
import re
import subprocess

Instruction = collections.namedtuple("Instruction", "address raw mnemonic operands comment")
Program = collections.namedtuple("Program", "instructions functions objects sources")

# Legacy prefixes that may stand before an instruction's opcode; in 64-bit
# mode the bytes C4, C5 (VEX) and 62 (EVEX) can only start a VEX-family
# encoding, since LES, LDS and BOUND do not exist there.
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
VEX_ESCAPES = {0xC4, 0xC5, 0x62}
PREFIX_WORDS = {"data16", "addr32", "cs", "ds", "es", "ss", "fs", "gs", "rep", "repz", "repe",
                "repnz", "repne", "lock", "notrack", "bnd"}

VECTOR_REGISTER = re.compile(r"%[xyz]mm\d+")
GENERAL_REGISTER = re.compile(r"%(r[a-ds]x|r[sd]i|r[sb]p|r\d+[dwb]?|e[a-ds]x|e[sd]i|e[sb]p|"
                              r"[a-d]x|[sd]i|[sb]p|[a-d][lh]|[sd]il|[sb]pl)$")
INSTRUCTION_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]*)\t(.*)$")
ELF_SYMBOL = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\t([0-9a-f]+)\s+(?:\.hidden\s+)?(.+)$")
PE_SYMBOL = re.compile(r"^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+([0-9a-f]+)\)"
                       r"\(scl\s+\d+\) \(nx \d+\) 0x([0-9a-f]+) (.+)$")
SECTION_LINE = re.compile(r"^\s*(\d+) (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s")
LINE_ROW = re.compile(r"^(\S+)\s+\d+\s+0x([0-9a-f]+)")
PE_FUNCTION_TYPE = 0x20


def describe(insn):
    return "%x: %s %s" % (insn.address, insn.mnemonic, ",".join(insn.operands))


def objdump_output(objdump, *arguments):
    return subprocess.run([objdump, *arguments], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def split_operands(text):
    operands, depth, current = [], 0, ""
    for character in text:
        if character == "," and depth == 0:
            operands.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1}.get(character, 0)
        current += character
    if current.strip():
        operands.append(current.strip())
    return tuple(operands)


def parse_instruction(line):
    match = INSTRUCTION_LINE.match(line)
    if not match:
        return None
    address, raw, text = match.groups()
    text, _, comment = text.partition("#")
    words = text.split(None, 1)
    while len(words) == 2 and words[0] in PREFIX_WORDS:
        words = words[1].split(None, 1)
    if not words or words[0] == "(bad)":
        return None
    operands = split_operands(words[1]) if len(words) == 2 else ()
    return Instruction(int(address, 16), bytes.fromhex(raw), words[0], operands, comment.strip())


def parse_disassembly(lines):
    return [insn for insn in map(parse_instruction, lines) if insn is not None]


def base_name(symbol):
    """The symbol without its parameter list: "f(int)" is "f"."""
    if not symbol.endswith(")"):
        return symbol
    depth = 0
    for position in range(len(symbol) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(symbol[position], 0)
        if depth == 0:
            return symbol[:position]
    return symbol


def parse_symbols(lines, section_addresses):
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
        elif pe and int(pe.group(1)) > 0:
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
            following = [b for b in boundaries if b > address]
            end = address + size if size else (following[0] if following else address)
            functions[name].add((address, end))
    return dict(functions), objects


def parse_line_table(lines):
    """The source file (base name) of every address that starts a row."""
    sources = {}
    for line in lines:
        match = LINE_ROW.match(line)
        if match:
            sources.setdefault(int(match.group(2), 16), match.group(1).rsplit("/", 1)[-1])
    return sources


def load(path, objdump="objdump"):
    sections = [line for line in objdump_output(objdump, "-h", path) if SECTION_LINE.match(line)]
    section_addresses = [int(SECTION_LINE.match(line).group(4), 16) for line in sections]
    instructions = parse_disassembly(objdump_output(objdump, "-d", "-C", "-w", "--insn-width=15",
                                                    path))
    functions, objects = parse_symbols(objdump_output(objdump, "-t", "-C", path), section_addresses)
    sources = parse_line_table(objdump_output(objdump, "-w", "--dwarf=decodedline",
                                               path + ".debug"))
    return Program(instructions, functions, objects, sources)


def instructions_within(program, start, end):
    return [insn for insn in program.instructions if start <= insn.address < end]


def function(program, name):
    """The instructions of the function named name; it must be defined once."""
    ranges = program.functions.get(name, set())
    if len(ranges) != 1:
        raise LookupError("%s: %d definitions" % (name, len(ranges)))
    return instructions_within(program, *next(iter(ranges)))


def own_functions(program, source_names):
    """(name, source file, start, end) of every function that the debug
    information places in one of the program's own source files (names
    without their folders), not in the runtime library's."""
    return sorted((name, program.sources[start], start, end)
                  for name, ranges in program.functions.items()
                  for start, end in ranges if program.sources.get(start) in source_names)


def branch_target(insn):
    if not (insn.mnemonic.startswith("j") and insn.operands):
        return None
    match = re.match(r"^([0-9a-f]+)\b", insn.operands[0])
    return int(match.group(1), 16) if match else None


def innermost_loops(instructions):
    position = {insn.address: i for i, insn in enumerate(instructions)}
    ends = {}
    for i, insn in enumerate(instructions):
        target = branch_target(insn)
        if target is not None and target <= insn.address and target in position:
            ends[position[target]] = max(ends.get(position[target], i), i)
    # A backward jump over a return enters code laid out earlier; no loop.
    spans = sorted((start, end) for start, end in ends.items()
                   if not any(insn.mnemonic == "ret" for insn in instructions[start:end + 1]))
    return [instructions[start:end + 1] for start, end in spans
            if not any((s, e) != (start, end) and start <= s and e <= end for s, e in spans)]


def is_vex(insn):
    raw = insn.raw
    while raw and raw[0] in LEGACY_PREFIXES:
        raw = raw[1:]
    return bool(raw) and raw[0] in VEX_ESCAPES


def uses_vector_registers(insn):
    return any(VECTOR_REGISTER.search(operand) for operand in insn.operands)


def is_general_register(operand):
    return bool(GENERAL_REGISTER.match(operand))


def is_64_bit_register(operand):
    return bool(re.match(r"^%(r[a-ds]x|r[sd]i|r[sb]p|r\d+)$", operand))


def immediate(operand, register):
    value = int(operand.lstrip("$"), 16)
    if value >= 2**63:
        value -= 2**64
    elif value >= 2**31 and not is_64_bit_register(register):
        value -= 2**32
    return value


def register_steps(loop):
    """(register, amount) for each instruction that adds a constant to a
    general register: the loop's counters and indices."""
    steps = []
    for insn in loop:
        ops = insn.operands
        if insn.mnemonic in ("inc", "dec") and len(ops) == 1 and is_general_register(ops[0]):
            steps.append((ops[0], 1 if insn.mnemonic == "inc" else -1))
        elif (insn.mnemonic in ("add", "sub") and len(ops) == 2 and ops[0].startswith("$")
              and is_general_register(ops[1])):
            amount = immediate(ops[0], ops[1])
            steps.append((ops[1], amount if insn.mnemonic == "add" else -amount))
        elif insn.mnemonic == "lea" and len(ops) == 2:
            match = re.match(r"^(-?0x[0-9a-f]+)\((%\w+)\)$", ops[0])
            if match and match.group(2) == ops[1]:
                steps.append((ops[1], int(match.group(1), 16)))
    return steps


def register_additions(loop):
    """Additions of one general register to another: sums of elements."""
    count = 0
    for insn in loop:
        ops = insn.operands
        if insn.mnemonic == "add" and len(ops) == 2 and all(map(is_general_register, ops)):
            count += 1
        elif insn.mnemonic == "lea" and len(ops) == 2 and re.match(r"^\(%\w+,%\w+(,1)?\)$", ops[0]):
            count += 1
    return count


def written_vector_registers(loop):
    return {insn.operands[-1] for insn in loop
            if insn.operands and VECTOR_REGISTER.fullmatch(insn.operands[-1])
            and not re.match(r"^v?(u?comis[sd]|ptest)$", insn.mnemonic)}


def packed_additions(loop):
    """(sources, destination) of each packed integer addition."""
    additions = []
    for insn in loop:
        if re.match(r"^v?padd[bwdq]$", insn.mnemonic):
            ops = insn.operands
            additions.append(((ops[0], ops[1]) if len(ops) == 3 else ops, ops[-1]))
    return additions


def loop_step_faults(loop):
    """Why a loop does more than one step per iteration; empty when it does
    one: one element (the index advances by one, one addition to the sum) or
    one vector of elements (one packed advance of the index vector by a
    loop-invariant step, every packed accumulation into one vector sum)."""
    if not any(map(uses_vector_registers, loop)):
        faults = []
        steps = register_steps(loop)
        if not steps:
            faults.append("no index advances")
        faults += ["%s advances by %d" % step for step in steps if abs(step[1]) != 1]
        additions = register_additions(loop)
        if additions != 1:
            faults.append("%d additions to sums, not one" % additions)
        return faults
    written = written_vector_registers(loop)
    advances, sums = 0, set()
    for sources, destination in packed_additions(loop):
        if any(source not in written for source in sources):
            advances += 1
        else:
            sums.add(destination)
    faults = []
    if advances != 1:
        faults.append("%d packed advances by a loop-invariant step, not one" % advances)
    if len(sums) != 1:
        faults.append("packed accumulation into %d vector sums, not one" % len(sums))
    return faults


def memory_address(operand, comment):
    """The absolute address that a memory operand refers to, if it names one."""
    if "(%rip)" in operand:
        match = re.match(r"^([0-9a-f]+)\b", comment)
        return int(match.group(1), 16) if match else None
    match = re.match(r"^(?:%\ws:)?0x([0-9a-f]+)$", operand)
    return int(match.group(1), 16) if match else None


def accesses(insn, address):
    """(reads, writes) that the instruction makes of the variable at address."""
    for position, operand in enumerate(insn.operands):
        if memory_address(operand, insn.comment) != address:
            continue
        if position < len(insn.operands) - 1 or re.match(r"^(cmp|test)", insn.mnemonic):
            return 1, 0
        return (0, 1) if insn.mnemonic.startswith("mov") else (1, 1)
    return 0, 0


def timed_window_faults(instructions):
    """Why a trial's time-stamp window (RDTSC to RDTSCP) is not just the read
    of n from memory, one indirect call of the kernel and the store of its
    result, fenced by CPUID before RDTSC and after RDTSCP."""
    mnemonics = [insn.mnemonic for insn in instructions]
    if mnemonics.count("rdtsc") != 1 or mnemonics.count("rdtscp") != 1:
        return ["%d RDTSC and %d RDTSCP, not one each"
                % (mnemonics.count("rdtsc"), mnemonics.count("rdtscp"))]
    start, end = mnemonics.index("rdtsc"), mnemonics.index("rdtscp")
    if start > end:
        return ["RDTSCP comes before RDTSC"]
    faults = []
    calls = [i for i in range(start, end) if mnemonics[i] == "call"]
    if len(calls) != 1:
        return ["%d calls between RDTSC and RDTSCP, not one" % len(calls)]
    call = instructions[calls[0]]
    if not call.operands or not call.operands[0].startswith("*"):
        faults.append("the call in the window is not through the kernel pointer")
    if not any(insn.mnemonic.startswith("mov") and "(" in insn.operands[0]
               and re.match(r"^%(e\w\w|r\d+d)$", insn.operands[-1])
               for insn in instructions[start + 1:calls[0]]):
        faults.append("n is not read from memory between RDTSC and the call")
    if not any(insn.mnemonic.startswith("mov") and insn.operands[0] == "%rax"
               and "(" in insn.operands[-1] for insn in instructions[calls[0] + 1:end]):
        faults.append("the result is not stored between the call and RDTSCP")
    before = [m for m in mnemonics[:start] if m in ("cpuid", "call")]
    after = [m for m in mnemonics[end + 1:] if m in ("cpuid", "call")]
    if not before or before[-1] != "cpuid" or not after or after[0] != "cpuid":
        faults.append("CPUID does not fence RDTSC before and RDTSCP after")
    if not any(loop[0].address <= call.address <= loop[-1].address
               for loop in innermost_loops(instructions)):
        faults.append("the window is not inside the trial loop")
    return faults


def warmup_faults(instructions, counter_address, iterations):
    """Why the warm-up loop does not make every increment of the counter in
    memory: a loop that reads and writes the counter at counter_address once
    per increment, whose own count advances by the increments per iteration
    in a 64-bit register, starting from the number of iterations."""
    loops = [loop for loop in innermost_loops(instructions)
             if any(accesses(insn, counter_address) != (0, 0) for insn in loop)]
    if len(loops) != 1:
        return ["%d loops use the counter, not one" % len(loops)]
    loop = loops[0]
    faults = []
    reads = sum(accesses(insn, counter_address)[0] for insn in loop)
    writes = sum(accesses(insn, counter_address)[1] for insn in loop)
    if writes == 0 or reads != writes:
        faults.append("%d reads and %d writes of the counter per iteration" % (reads, writes))
    if any(branch_target(insn) is not None for insn in loop[:-1]):
        faults.append("the loop branches within an iteration")
    # A register loaded from the counter holds its value, not the loop's count.
    values = {insn.operands[-1] for insn in loop if accesses(insn, counter_address) == (1, 0)}
    steps = [step for step in register_steps(loop) if step[0] not in values]
    if len(steps) != 1 or abs(steps[0][1]) != writes or not is_64_bit_register(steps[0][0]):
        faults.append("the loop's count %s does not advance by %d in a 64-bit register"
                      % (steps, writes))
    if not any(op.startswith("$") and int(op[1:], 16) == iterations
               for insn in instructions for op in insn.operands):
        faults.append("the number of iterations %d is not in the code" % iterations)
    return faults

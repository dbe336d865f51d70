"""The exe tests' checks on machine code read by the report's reader
(scripts/reporting/reading/disassembly.py): VEX encoding, which functions are the
program's own, the steps a loop takes per iteration, the timed window and
the warm-up.

usage: import code_checks (with scripts/ on the import path, as the tests have it)"""

import re

from reporting.reading import disassembly
from reporting.reading.disassembly import register, register_bits

# Legacy prefixes that may stand before an instruction's opcode; in 64-bit
# mode the bytes C4, C5 (VEX) and 62 (EVEX) can only start a VEX-family
# encoding, since LES, LDS and BOUND do not exist there.
LEGACY_PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
VEX_ESCAPES = {0xC4, 0xC5, 0x62}
# What SSE3, SSSE3, SSE4.1, SSE4.2 and POPCNT add to the baseline's SSE2.
SSE3_TO_SSE42 = re.compile(
    r"(addsub|hadd|hsub)p[sd]|lddqu|movddup|movs[hl]dup|fisttp[sl]?|"  # SSE3
    r"pabs[bwd]|ph(add|sub)(w|d|sw)|pmaddubsw|pmulhrsw|pshufb|psign[bwd]|palignr|"  # SSSE3
    r"blendv?p[sd]|pblendvb|pblendw|dpp[sd]|extractps|insertps|mpsadbw|movntdqa|packusdw|"
    r"pcmpeqq|pextr[bdq]|phminposuw|pinsr[bdq]|pmax(s[bd]|u[dw])|pmin(s[bd]|u[dw])|"
    r"pmov[sz]x(b[wdq]|w[dq]|dq)|pmuldq|pmulld|ptest|round[ps][sd]|"  # SSE4.1
    r"pcmpgtq|pcmp[ei]str[im]|crc32[bwlq]?|popcnt[wlq]?"
)  # SSE4.2, POPCNT
LINE_ROW = re.compile(r"^(\S+)\s+\d+\s+0x([0-9a-f]+)")


def is_vex(insn):
    raw = insn.raw
    while raw and raw[0] in LEGACY_PREFIXES:
        raw = raw[1:]
    return bool(raw) and raw[0] in VEX_ESCAPES


def extension(insn):
    """ "VEX" for a VEX-encoded instruction, "SSE3-SSE4.2" for one that SSE3 to
    SSE4.2 or POPCNT add in their own encoding, None for any other."""
    if is_vex(insn):
        return "VEX"
    return "SSE3-SSE4.2" if SSE3_TO_SSE42.fullmatch(insn.mnemonic) else None


def parse_line_table(lines):
    """The source file (base name) of every address that starts a row."""
    sources = {}
    for line in lines:
        match = LINE_ROW.match(line)
        if match:
            sources.setdefault(int(match.group(2), 16), match.group(1).rsplit("/", 1)[-1])
    return sources


def source_files(program, objdump=None):
    """The line table of the debug information beside the executable (PATH.debug)."""
    return parse_line_table(
        disassembly.objdump_output(
            objdump or disassembly.objdump_for(program.path),
            "-w",
            "--dwarf=decodedline",
            program.path + ".debug",
        )
    )


def own_functions(program, sources, source_names):
    """(name, source file, start, end) of every function that the line table
    sources places in one of the program's own source files (names without
    their folders), not in the runtime library's."""
    return sorted(
        (name, sources[start], start, end)
        for name, ranges in program.functions.items()
        for start, end in ranges
        if sources.get(start) in source_names
    )


def register_steps(loop):
    """(register, amount) for each instruction that adds a constant to a
    general register: the loop's counters and indices."""
    return [step for step in map(disassembly.constant_step, loop.instructions) if step]


def moved_into(loop, index, name):
    """Whether an instruction of the iteration before the one at index moves a
    value into the register name: what it holds then is a temporary of this
    iteration, not a sum carried from the last."""
    return any(
        re.match(r"^v?mov", insn.mnemonic) and name in disassembly.written(insn)
        for insn in loop.instructions[:index]
    )


def register_additions(loop):
    """Additions of one general register to another that a sum carries
    from iteration to iteration: sums of elements."""
    count = 0
    for index, insn in enumerate(loop.instructions):
        ops = insn.operands
        if len(ops) != 2 or moved_into(loop, index, register(ops[1])):
            continue
        if insn.mnemonic == "add" and all(map(register_bits, ops)):
            count += 1
        elif insn.mnemonic == "lea":
            # Only an address of the sum itself adds to it; one into another
            # register is an index.
            bases = re.match(r"^\((%\w+),(%\w+)(,1)?\)$", ops[0])
            if bases and register(ops[1]) in {register(bases[1]), register(bases[2])}:
                count += 1
    return count


def packed_additions(loop):
    """(sources, destination, fresh) of each packed integer addition, as
    registers; fresh: the destination is no source, or was moved into earlier
    in the iteration."""
    additions = []
    for index, insn in enumerate(loop.instructions):
        if re.match(r"^v?padd[bwdq]$", insn.mnemonic):
            ops = [register(op) or op for op in insn.operands]
            sources = (ops[0], ops[1]) if len(ops) == 3 else ops
            fresh = ops[-1] not in sources or moved_into(loop, index, ops[-1])
            additions.append((sources, ops[-1], fresh))
    return additions


def loop_step_faults(loop):
    """Why a loop does more than one step per iteration; empty when it does
    one: one element (the index advances by one, one addition to the sum) or
    one vector of elements (one packed advance of the index vector by a
    loop-invariant step, every packed accumulation into one vector sum)."""
    if not any(map(disassembly.uses_vector_registers, loop.instructions)):
        faults = []
        steps = register_steps(loop)
        if not steps:
            faults.append("no index advances")
        faults += ["%s advances by %d" % step for step in steps if abs(step[1]) != 1]
        additions = register_additions(loop)
        if additions != 1:
            faults.append("%d additions to sums, not one" % additions)
        return faults
    written = set().union(*map(disassembly.written, loop.instructions))
    advances, sums = 0, set()
    for sources, destination, fresh in packed_additions(loop):
        if any(source not in written for source in sources):
            advances += 1
        elif not fresh:
            sums.add(destination)
    faults = []
    if advances != 1:
        faults.append("%d packed advances by a loop-invariant step, not one" % advances)
    if len(sums) != 1:
        faults.append("packed accumulation into %d vector sums, not one" % len(sums))
    return faults


def memory_address(insn, operand):
    """The absolute address that a memory operand refers to, if it names one."""
    if "(%rip)" in operand:
        return insn.constant
    match = re.match(r"^(?:%\ws:)?0x([0-9a-f]+)$", operand)
    return int(match.group(1), 16) if match else None


def accesses(insn, address):
    """(reads, writes) that the instruction makes of the variable at address."""
    for position, operand in enumerate(insn.operands):
        if memory_address(insn, operand) != address:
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
        return [
            "%d RDTSC and %d RDTSCP, not one each"
            % (mnemonics.count("rdtsc"), mnemonics.count("rdtscp"))
        ]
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
    if not any(
        insn.mnemonic.startswith("mov")
        and "(" in insn.operands[0]
        and register_bits(insn.operands[-1]) == 32
        for insn in instructions[start + 1 : calls[0]]
    ):
        faults.append("n is not read from memory between RDTSC and the call")
    if not any(
        insn.mnemonic.startswith("mov") and insn.operands[0] == "%rax" and "(" in insn.operands[-1]
        for insn in instructions[calls[0] + 1 : end]
    ):
        faults.append("the result is not stored between the call and RDTSCP")
    before = [m for m in mnemonics[:start] if m in ("cpuid", "call")]
    after = [m for m in mnemonics[end + 1 :] if m in ("cpuid", "call")]
    if not before or before[-1] != "cpuid" or not after or after[0] != "cpuid":
        faults.append("CPUID does not fence RDTSC before and RDTSCP after")
    if not any(
        loop.start <= call.address <= loop.end for loop in disassembly.innermost_loops(instructions)
    ):
        faults.append("the window is not inside the trial loop")
    return faults


def warmup_faults(instructions, counter_address, iterations):
    """Why the warm-up loop does not make every increment of the counter in
    memory: a loop that reads and writes the counter at counter_address once
    per increment, whose own count advances by the increments per iteration
    in a 64-bit register, starting from the number of iterations."""
    loops = [
        loop
        for loop in disassembly.innermost_loops(instructions)
        if any(accesses(insn, counter_address) != (0, 0) for insn in loop.instructions)
    ]
    if len(loops) != 1:
        return ["%d loops use the counter, not one" % len(loops)]
    loop = loops[0]
    faults = []
    reads = sum(accesses(insn, counter_address)[0] for insn in loop.instructions)
    writes = sum(accesses(insn, counter_address)[1] for insn in loop.instructions)
    if writes == 0 or reads != writes:
        faults.append("%d reads and %d writes of the counter per iteration" % (reads, writes))
    if any(insn.is_jump for insn in loop.instructions[:-1]):
        faults.append("the loop branches within an iteration")
    # A register loaded from the counter holds its value, not the loop's count.
    values = {
        insn.operands[-1] for insn in loop.instructions if accesses(insn, counter_address) == (1, 0)
    }
    steps = [step for step in register_steps(loop) if step[0] not in values]
    if len(steps) != 1 or abs(steps[0][1]) != writes or register_bits(steps[0][0]) != 64:
        faults.append(
            "the loop's count %s does not advance by %d in a 64-bit register" % (steps, writes)
        )
    if not any(
        op.startswith("$") and int(op[1:], 16) == iterations
        for insn in instructions
        for op in insn.operands
    ):
        faults.append("the number of iterations %d is not in the code" % iterations)
    return faults

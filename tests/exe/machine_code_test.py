"""usage: machine_code_test.py [--objdump OBJDUMP] [--suffix SUFFIX] BIN_DIR TWIN_DIR

Checks properties of the six deliverables' machine code, read with objdump
(OBJDUMP, for example x86_64-w64-mingw32-objdump for Windows executables
named with the SUFFIX .exe): which kernels each contains, where VEX encoding
may and must appear, that the novector kernels are scalar, that every
no-unroll loop does one step per iteration, that the basic plan's kernels are
scalar and the same machine code under both of its targets while the extended
deliverables' default kernels stay vectorised, that the time-stamp window
holds one call of the kernel and nothing but its argument and result, that
the warm-up increments its counter in memory every time, and that each
deliverable's measurement twin (in TWIN_DIR) runs the same measured code at
the same addresses and times its calls in the same window."""

import argparse
import collections
import os
import re
import sys
import unittest

import code_checks
from deliverables import DELIVERABLES, PLANS, TWINS
from reporting.reading import disassembly

WARMUP_ITERATIONS = 3300000000
# The units built for the deliverable's target; the entry and the gate stay at
# the baseline instruction set.
MEASURED_UNITS = {
    "harness.cpp",
    "driver.cpp",
    "plan.cpp",
    "banner.cpp",
    "default.cpp",
    "unroll0.cpp",
    "novector.cpp",
    "console.cpp",
    "platform_linux.cpp",
    "platform_windows.cpp",
}
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOURCE_NAMES = {
    name
    for folder in ("bench", "gate", "kernels", "platform")
    for name in os.listdir(os.path.join(SOURCE_ROOT, folder))
}
HARNESS_ARITHMETIC = re.compile(r"^(v?)(cvtsi2sd|divsd|mulsd)[lq]?$")
# Two minima and the frequency converted, three divisions, one multiplication.
HARNESS_OPERATIONS = {"cvtsi2sd": 3, "divsd": 3, "mulsd": 1}
# The extensions of the target that show in an extended deliverable's kernels,
# in any toolchain's code: the SSE4.2 kernels use SSSE3 and SSE4 instructions
# (packed absolute value, 64-bit packed compare …), the AVX kernels take the
# VEX encoding. (The basic plan's kernels are scalar under every target.)
TARGET_EXTENSIONS = {"baseline": set(), "sse42": {"SSE3-SSE4.2"}, "avx": {"VEX"}}
NO_UNROLL_KERNELS = [
    kernel for _, kernel in PLANS["extended"] if kernel.endswith(("_unroll0", "_novector"))
]
DEFAULT_KERNELS = [kernel for _, kernel in PLANS["basic"]]
# tavik-dyn and tavik-dyn-avx differ in the target alone, which must not reach
# their kernels.
BASIC_TWINS = ("tavik-dyn", "tavik-dyn-avx")
ELF_EXECUTABLE = 2
ABSOLUTE = re.compile(r"^(\$?)0x([0-9a-f]+)((\(%\w+(,%\w+)?(,\d)?\))?)$")
BRANCH_TARGET = re.compile(r"^([0-9a-f]+) <([^>]*?)(\+0x[0-9a-f]+)?>$")


# A twin's two changes to the measured code: its link sends the driver's
# binding call to the twin's wrapper, which moves the binding for --cpu, and
# the driver's call of measure to the twin's harness, which keeps every call.
WRAPPED_CALLS = {
    "<binding>": re.compile(
        r"<(__wrap__Z24set_thread_affinity_mask[a-z]"
        r"|set_thread_affinity_mask\(unsigned long( long)?\))>"
    ),
    "<measure>": re.compile(
        r"<(__wrap__Z7measurePF[a-z]iEPKc|measure\(long( long)? \(\*\)\(int\), char const\*\))>"
    ),
}
TWIN_HARNESS = re.compile(r"__wrap__Z7measurePF[a-z]iEPKc")
# A stack slot of the harness's frame, which may lie elsewhere in the twin's.
STACK_SLOT = re.compile(r"^(\*?)-?0x[0-9a-f]+\((%rsp|%rbp)\)$")
# The registers that a window names for what they are: those CPUID, RDTSC and
# RDTSCP read and write, the stack pointer and the kernel's argument (rdi, or
# rcx on Windows). Any other holds a value of the harness's choosing, which
# the twin may keep in another.
WINDOW_REGISTERS = {"rax", "rbx", "rcx", "rdx", "rdi", "rsp"}


def wrapped_calls_named_once(code):
    def named(operand):
        for name, call in WRAPPED_CALLS.items():
            operand = call.sub(name, operand)
        return operand

    return [(mnemonic, tuple(map(named, operands))) for mnemonic, operands in code]


def timed_window(instructions):
    """(mnemonic, operands) from the CPUID before a trial's RDTSC to the first
    CPUID after its RDTSCP, stack slots by their base register alone, and every
    register outside WINDOW_REGISTERS by the order in which the window first
    names it, its width kept."""
    mnemonics = [insn.mnemonic for insn in instructions]
    start = mnemonics.index("rdtsc") - 1
    end = mnemonics.index("cpuid", mnemonics.index("rdtscp"))
    renamed = {}

    def named(operand):
        operand = STACK_SLOT.sub(r"\1slot(\2)", operand)
        name = disassembly.register(operand)
        if name is None or name in WINDOW_REGISTERS:
            return operand
        renamed.setdefault(name, "held%d" % len(renamed))
        return "%%%s:%s" % (renamed[name], disassembly.register_bits(operand))

    return [
        (insn.mnemonic, tuple(map(named, insn.operands))) for insn in instructions[start : end + 1]
    ]


def fixed_sections(program):
    """The sections of an ELF executable that loads at fixed addresses (no
    position-independent one), whose code may name data by absolute address;
    none of any other."""
    with open(program.path, "rb") as executable:
        header = executable.read(18)
    fixed = header[:4] == b"\x7fELF" and int.from_bytes(header[16:18], "little") == ELF_EXECUTABLE
    return program.sections if fixed else ()


def code_without_addresses(instructions, sections=()):
    """(mnemonic, operands) of each instruction, addresses aside: a branch
    within the code by its distance from the first instruction, one outside it
    by the name of its target, a memory operand relative to the instruction
    pointer without its displacement, and an immediate or a displacement that
    is an address in one of the sections (the code of a build that is no
    position-independent executable names its data so) without its value."""

    def in_section(text):
        return any(
            0 < section.address <= int(text, 16) < section.address + section.size
            for section in sections
        )

    start, end = instructions[0].address, instructions[-1].address
    code = []
    for insn in instructions:
        operands = []
        for operand in insn.operands:
            target = BRANCH_TARGET.match(operand)
            if target and start <= int(target.group(1), 16) <= end:
                operand = "+%x" % (int(target.group(1), 16) - start)
            elif target:
                operand = "<%s>" % target.group(2)
            elif (
                "(%rip)" not in operand
                and ABSOLUTE.match(operand)
                and in_section(ABSOLUTE.match(operand)[2])
            ):
                operand = ABSOLUTE.sub(r"\1address\3", operand)
            operands.append(re.sub(r"^-?0x[0-9a-f]+\(%rip\)", "(%rip)", operand))
        code.append((insn.mnemonic, tuple(operands)))
    return code


class MachineCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.programs = {
            name: disassembly.load(os.path.join(BIN_DIR, name + SUFFIX), OBJDUMP)
            for name in DELIVERABLES
        }
        cls.sources = {
            name: code_checks.source_files(program, OBJDUMP)
            for name, program in cls.programs.items()
        }

    def built(self, plan=None):
        return [
            (name, deliverable, self.programs[name])
            for name, deliverable in DELIVERABLES.items()
            if plan in (None, deliverable.plan)
        ]

    def test_kernels_are_those_of_the_plan(self):
        for name, deliverable, program in self.built():
            with self.subTest(deliverable=name):
                kernels = {name for name in program.functions if name.startswith("sum_")}
                self.assertEqual(kernels, {kernel for _, kernel in PLANS[deliverable.plan]})

    def test_harness_arithmetic_is_vex_encoded_in_the_avx_targets_alone(self):
        for name, deliverable, program in self.built():
            with self.subTest(deliverable=name):
                found = collections.Counter()
                for insn in disassembly.function(program, "measure"):
                    match = HARNESS_ARITHMETIC.match(insn.mnemonic)
                    if match:
                        found[(match.group(1) == "v", match.group(2))] += 1
                vex = deliverable.target == "avx"
                self.assertEqual(
                    dict(found),
                    {(vex, operation): count for operation, count in HARNESS_OPERATIONS.items()},
                )

    def test_vex_encoding_only_where_the_target_allows_it(self):
        for name, deliverable, program in self.built():
            with self.subTest(deliverable=name):
                own = code_checks.own_functions(program, self.sources[name], SOURCE_NAMES)
                self.assertLessEqual({"harness.cpp", "driver.cpp", "main.cpp"}, {f[1] for f in own})
                for function, unit, start, end in own:
                    measured = unit in MEASURED_UNITS and deliverable.target == "avx"
                    for insn in disassembly.instructions_within(program, start, end):
                        if code_checks.is_vex(insn):
                            self.assertTrue(
                                measured, "VEX %s in %s (%s)" % (insn.listing(), function, unit)
                            )
                        elif measured:
                            self.assertFalse(
                                disassembly.uses_vector_registers(insn),
                                "legacy SSE %s in %s" % (insn.listing(), function),
                            )

    def test_instruction_set_target_shows_in_the_kernels(self):
        for name, deliverable, program in self.built("extended"):
            with self.subTest(deliverable=name):
                found = collections.defaultdict(set)
                for kernel in program.functions:
                    if kernel.startswith("sum_"):
                        for insn in disassembly.function(program, kernel):
                            found[code_checks.extension(insn)].add(insn.mnemonic)
                found.pop(None, None)
                self.assertEqual(set(found), TARGET_EXTENSIONS[deliverable.target], dict(found))

    def test_novector_kernels_are_scalar(self):
        for name, _, program in self.built("extended"):
            with self.subTest(deliverable=name):
                for kernel in NO_UNROLL_KERNELS:
                    if kernel.endswith("_novector"):
                        vector = [
                            insn.listing()
                            for insn in disassembly.function(program, kernel)
                            if disassembly.uses_vector_registers(insn)
                        ]
                        self.assertEqual(vector, [], kernel)

    def test_no_unroll_loops_take_one_step_per_iteration(self):
        for name, _, program in self.built("extended"):
            with self.subTest(deliverable=name):
                for kernel in NO_UNROLL_KERNELS:
                    loops = disassembly.innermost_loops(disassembly.function(program, kernel))
                    self.assertTrue(loops, "%s has no loop" % kernel)
                    for loop in loops:
                        self.assertEqual(
                            code_checks.loop_step_faults(loop),
                            [],
                            "%s, loop at %x" % (kernel, loop.start),
                        )

    def test_basic_plan_kernels_are_scalar(self):
        for name, _, program in self.built("basic"):
            with self.subTest(deliverable=name):
                for kernel in DEFAULT_KERNELS:
                    vector = [
                        insn.listing()
                        for insn in disassembly.function(program, kernel)
                        if disassembly.uses_vector_registers(insn)
                    ]
                    self.assertEqual(vector, [], kernel)

    def test_basic_plan_kernels_are_the_same_under_both_targets(self):
        baseline, avx = (self.programs[name] for name in BASIC_TWINS)
        for kernel in DEFAULT_KERNELS:
            with self.subTest(kernel=kernel):
                self.assertEqual(
                    code_without_addresses(disassembly.function(baseline, kernel)),
                    code_without_addresses(disassembly.function(avx, kernel)),
                )

    def test_extended_default_kernels_are_vectorised(self):
        for name, _, program in self.built("extended"):
            with self.subTest(deliverable=name):
                for kernel in DEFAULT_KERNELS:
                    loops = disassembly.innermost_loops(disassembly.function(program, kernel))
                    self.assertTrue(
                        any(
                            any(map(disassembly.uses_vector_registers, loop.instructions))
                            for loop in loops
                        ),
                        "%s has no vector loop" % kernel,
                    )

    def test_twins_run_the_measured_code_of_their_deliverables(self):
        for name, twin in TWINS.items():
            program = self.programs[name]
            twin_program = disassembly.load(os.path.join(TWIN_DIR, twin + SUFFIX), OBJDUMP)
            kernels = sorted(f for f in program.functions if f.startswith("sum_"))
            with self.subTest(deliverable=name):
                self.assertEqual(
                    kernels, sorted(f for f in twin_program.functions if f.startswith("sum_"))
                )
            for function in kernels + ["measure", "run_benchmark"]:
                with self.subTest(deliverable=name, function=function):
                    self.assertEqual(
                        twin_program.functions[function], program.functions[function], "addresses"
                    )
                    self.assertEqual(
                        wrapped_calls_named_once(
                            code_without_addresses(
                                disassembly.function(twin_program, function),
                                fixed_sections(twin_program),
                            )
                        ),
                        wrapped_calls_named_once(
                            code_without_addresses(
                                disassembly.function(program, function), fixed_sections(program)
                            )
                        ),
                    )
                    self.assertEqual(
                        disassembly.folded_names(twin_program, function),
                        disassembly.folded_names(program, function),
                    )

    def test_twin_harness_times_the_calls_in_the_deliverable_s_window(self):
        for name, twin in TWINS.items():
            with self.subTest(deliverable=name):
                twin_program = disassembly.load(os.path.join(TWIN_DIR, twin + SUFFIX), OBJDUMP)
                (harness,) = [f for f in twin_program.functions if TWIN_HARNESS.fullmatch(f)]
                twin_code = disassembly.function(twin_program, harness)
                self.assertEqual(code_checks.timed_window_faults(twin_code), [])
                window = timed_window(disassembly.function(self.programs[name], "measure"))
                self.assertEqual(window[0][0], "cpuid")
                self.assertEqual(timed_window(twin_code), window)

    def test_time_stamp_window_holds_one_call_of_the_kernel(self):
        for name, _, program in self.built():
            with self.subTest(deliverable=name):
                measure = disassembly.function(program, "measure")
                self.assertEqual(code_checks.timed_window_faults(measure), [])

    def test_warmup_increments_its_counter_in_memory_every_time(self):
        for name, _, program in self.built():
            with self.subTest(deliverable=name):
                driver = disassembly.function(program, "run_benchmark")
                counter = program.objects["warmup_counter"]
                self.assertEqual(code_checks.warmup_faults(driver, counter, WARMUP_ITERATIONS), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[0][len("usage: ") :])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--suffix", default="")
    parser.add_argument("bin_dir")
    parser.add_argument("twin_dir")
    options = parser.parse_args()
    BIN_DIR, TWIN_DIR = options.bin_dir, options.twin_dir
    OBJDUMP, SUFFIX = options.objdump, options.suffix
    unittest.main(argv=sys.argv[:1])

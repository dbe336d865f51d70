"""usage: disassembly_test.py

The machine-code reader that the report and the exe tests share, on fixed
listings: instructions, symbols, bytes at an address and innermost loops.
Then the exe tests' checks on top of it: that they tell the faults they look
for from correct code, on excerpts of real GCC and Clang disassembly and on
the same excerpts with the fault put in."""

import sys
import tempfile
import unittest

import code_checks
from reporting.reading import disassembly


def listing(text):
    """Instructions from lines "ADDRESS: BYTES | ASSEMBLY", as objdump -w
    prints them with the bytes and the assembly in tab-separated columns."""
    lines = []
    for line in text.strip().splitlines():
        address, rest = line.split(":", 1)
        raw, assembly = rest.split("|", 1)
        lines.append("    %s:\t%-45s\t%s" % (address.strip(), raw.strip(), assembly.strip()))
    return disassembly.parse_disassembly(lines)


# GCC, baseline: four 32-bit indices, widened into one vector of 64-bit sums.
GCC_ONE_VECTOR_STEP = """
1858: 66 0f 6f c8 | movdqa %xmm0,%xmm1
185c: 83 c0 01 | add    $0x1,%eax
185f: 66 0f fe c5 | paddd  %xmm5,%xmm0
1863: 66 0f 6f d9 | movdqa %xmm1,%xmm3
1867: 66 0f 72 e3 1f | psrad  $0x1f,%xmm3
186c: 66 0f ef cb | pxor   %xmm3,%xmm1
1870: 66 0f fa cb | psubd  %xmm3,%xmm1
1874: 66 0f 6f d9 | movdqa %xmm1,%xmm3
1878: 66 0f 6a cc | punpckhdq %xmm4,%xmm1
187c: 66 0f 62 dc | punpckldq %xmm4,%xmm3
1880: 66 0f d4 d3 | paddq  %xmm3,%xmm2
1884: 66 0f d4 d1 | paddq  %xmm1,%xmm2
1888: 39 d0 | cmp    %edx,%eax
188a: 75 cc | jne    1858 <sum_abs64_unroll0(int)+0x48>
"""
# Clang, AVX: three-operand forms.
CLANG_ONE_VECTOR_STEP = """
2890: c4 e2 79 1e d9 | vpabsd %xmm1,%xmm3
2895: c5 e1 fe c0 | vpaddd %xmm0,%xmm3,%xmm0
2899: c5 f1 fe ca | vpaddd %xmm2,%xmm1,%xmm1
289d: 83 c0 fc | add    $0xfffffffc,%eax
28a0: 75 ee | jne    2890 <sum_abs_unroll0(int)+0x40>
"""
# Clang's default loop: interleaved by two, two index vectors and two sums.
CLANG_TWO_VECTOR_STEPS = """
2460: 66 0f 6f e8 | movdqa %xmm0,%xmm5
2464: 66 0f fe eb | paddd  %xmm3,%xmm5
2468: 66 0f 6f f0 | movdqa %xmm0,%xmm6
246c: 66 0f 72 e6 1f | psrad  $0x1f,%xmm6
2471: 66 0f 6f f8 | movdqa %xmm0,%xmm7
2475: 66 0f ef fe | pxor   %xmm6,%xmm7
2479: 66 0f fa fe | psubd  %xmm6,%xmm7
247d: 66 0f fe cf | paddd  %xmm7,%xmm1
2481: 66 0f 6f f5 | movdqa %xmm5,%xmm6
2485: 66 0f 72 e6 1f | psrad  $0x1f,%xmm6
248a: 66 0f ef ee | pxor   %xmm6,%xmm5
248e: 66 0f fa ee | psubd  %xmm6,%xmm5
2492: 66 0f fe d5 | paddd  %xmm5,%xmm2
2496: 66 0f fe c4 | paddd  %xmm4,%xmm0
249a: 83 c0 f8 | add    $0xfffffff8,%eax
249d: 75 c1 | jne    2460 <sum_abs(int)+0x50>
"""
CLANG_ONE_ELEMENT = """
2700: 89 ce | mov    %ecx,%esi
2702: f7 de | neg    %esi
2704: 0f 48 f1 | cmovs  %ecx,%esi
2707: 01 f0 | add    %esi,%eax
2709: ff c1 | inc    %ecx
270b: ff ca | dec    %edx
270d: 75 f1 | jne    2700 <sum_abs_novector(int)+0x20>
"""
# Clang 13, baseline: the absolute value as (x + s) ^ s, a packed addition
# into a temporary that is no sum.
CLANG_ABSOLUTE_BY_ADDITION = """
27f0: 66 0f 6f e0 | movdqa %xmm0,%xmm4
27f4: 66 0f 72 e4 1f | psrad  $0x1f,%xmm4
27f9: 66 0f 6f e8 | movdqa %xmm0,%xmm5
27fd: 66 0f fe ec | paddd  %xmm4,%xmm5
2801: 66 0f ef ec | pxor   %xmm4,%xmm5
2805: 66 0f 62 e9 | punpckldq %xmm1,%xmm5
2809: 66 0f d4 d5 | paddq  %xmm5,%xmm2
280d: 66 0f fe c3 | paddd  %xmm3,%xmm0
2811: 83 c0 fe | add    $0xfffffffe,%eax
2814: 75 da | jne    27f0 <sum_abs64_unroll0(int)+0x30>
"""
# Clang 16's loop after the vector one: the element's index by an addition
# into a register of its own.
CLANG_INDEX_BY_ADDITION = """
2800: 8d 34 0a | lea    (%rdx,%rcx,1),%esi
2803: 89 f7 | mov    %esi,%edi
2805: f7 df | neg    %edi
2807: 0f 48 fe | cmovs  %esi,%edi
280a: 48 01 f8 | add    %rdi,%rax
280d: ff c1 | inc    %ecx
280f: 83 f9 01 | cmp    $0x1,%ecx
2812: 75 ec | jne    2800 <sum_abs64_unroll0(int)+0x80>
"""
# GCC with the loop unrolled by two.
GCC_TWO_ELEMENTS = """
30: 48 89 d0 | mov    %rdx,%rax
33: 48 8d 72 01 | lea    0x1(%rdx),%rsi
37: 48 f7 d8 | neg    %rax
3a: 48 0f 48 c2 | cmovs  %rdx,%rax
3e: 48 01 c1 | add    %rax,%rcx
41: 48 89 f0 | mov    %rsi,%rax
44: 48 f7 d8 | neg    %rax
47: 48 0f 48 c6 | cmovs  %rsi,%rax
4b: 48 83 c2 02 | add    $0x2,%rdx
4f: 48 01 c1 | add    %rax,%rcx
52: 4c 39 c2 | cmp    %r8,%rdx
55: 75 d9 | jne    30 <f(int)+0x30>
"""
# GCC's entry for small n jumps back into the straight code after the loop.
GCC_BACKWARD_ENTRY = """
16c7: 89 d6 | mov    %edx,%esi
16c9: f7 de | neg    %esi
16cb: 0f 48 f2 | cmovs  %edx,%esi
16ce: 01 f0 | add    %esi,%eax
16d0: 8d 72 01 | lea    0x1(%rdx),%esi
16d3: 39 f1 | cmp    %esi,%ecx
16d5: 7c 3a | jl     1711 <sum_abs(int)+0xe1>
1711: 48 98 | cltq
1713: c3 | ret
1718: 31 c0 | xor    %eax,%eax
171a: c3 | ret
171b: 31 c0 | xor    %eax,%eax
171d: eb a8 | jmp    16c7 <sum_abs(int)+0x97>
"""

GCC_TRIAL = """
1258: bf 0f 00 00 00 | mov    $0xf,%edi
125d: e8 3e 0a 00 00 | call   1ca0 <set_thread_priority(int)>
1262: 48 8b 7c 24 10 | mov    0x10(%rsp),%rdi
1267: e8 64 0a 00 00 | call   1cd0 <query_performance_counter(long*)>
126c: 31 c0 | xor    %eax,%eax
126e: 0f a2 | cpuid
1270: 0f 31 | rdtsc
1272: 48 c1 e2 20 | shl    $0x20,%rdx
1276: 89 c0 | mov    %eax,%eax
1278: 8b 7c 24 3c | mov    0x3c(%rsp),%edi
127c: 48 8b 74 24 08 | mov    0x8(%rsp),%rsi
1281: 48 09 c2 | or     %rax,%rdx
1284: 49 89 d5 | mov    %rdx,%r13
1287: ff d6 | call   *%rsi
1289: 48 89 44 24 40 | mov    %rax,0x40(%rsp)
128e: 0f 01 f9 | rdtscp
1291: 48 c1 e2 20 | shl    $0x20,%rdx
1295: 89 c0 | mov    %eax,%eax
1297: 48 09 c2 | or     %rax,%rdx
129a: 31 c0 | xor    %eax,%eax
129c: 48 89 d5 | mov    %rdx,%rbp
129f: 0f a2 | cpuid
12a1: 48 8b 7c 24 18 | mov    0x18(%rsp),%rdi
12a9: e8 22 0a 00 00 | call   1cd0 <query_performance_counter(long*)>
12d0: 41 83 ee 01 | sub    $0x1,%r14d
12d4: 75 82 | jne    1258 <measure(long (*)(int), char const*)+0x68>
"""

GCC_WARMUP = """
1373: ba 00 01 b2 c4 | mov    $0xc4b20100,%edx
1380: 48 8b 05 29 2d 00 00 | mov    0x2d29(%rip),%rax        # 40b0 <warmup_counter>
1387: 48 83 c0 01 | add    $0x1,%rax
138b: 48 89 05 1e 2d 00 00 | mov    %rax,0x2d1e(%rip)        # 40b0 <warmup_counter>
1392: 48 83 ea 01 | sub    $0x1,%rdx
1396: 75 e8 | jne    1380 <run_benchmark()+0x40>
"""
CLANG_WARMUP = """
22a2: b8 00 01 b2 c4 | mov    $0xc4b20100,%eax
22b0: 48 ff 05 21 2b 00 00 | incq   0x2b21(%rip)        # 40b0 <warmup_counter>
22b7: 48 ff 05 1a 2b 00 00 | incq   0x2b1a(%rip)        # 40b0 <warmup_counter>
22be: 48 ff 05 13 2b 00 00 | incq   0x2b13(%rip)        # 40b0 <warmup_counter>
22c5: 48 ff 05 0c 2b 00 00 | incq   0x2b0c(%rip)        # 40b0 <warmup_counter>
22cc: 48 ff 05 05 2b 00 00 | incq   0x2b05(%rip)        # 40b0 <warmup_counter>
22d3: 48 ff 05 fe 2a 00 00 | incq   0x2afe(%rip)        # 40b0 <warmup_counter>
22da: 48 83 c0 fa | add    $0xfffffffffffffffa,%rax
22de: 75 d0 | jne    22b0 <run_benchmark()+0x40>
"""
# The whole warm-up folded into one addition, as for a counter that is not volatile.
FOLDED_WARMUP = """
90: 48 8b 05 00 00 00 00 | mov    0x0(%rip),%rax        # 40b0 <warmup_counter>
97: ba 00 01 b2 c4 | mov    $0xc4b20100,%edx
9c: 48 01 d0 | add    %rdx,%rax
9f: 48 89 05 00 00 00 00 | mov    %rax,0x0(%rip)        # 40b0 <warmup_counter>
"""
COUNTER = 0x40B0


# A second branch back to the head, as a `continue` makes: one loop to the
# furthest branch back.
TWO_BRANCHES_BACK = """
0c: 31 c0 | xor    %eax,%eax
0e: 66 90 | xchg   %ax,%ax
10: 8b 0f | mov    (%rdi),%ecx
12: 48 83 c7 04 | add    $0x4,%rdi
16: 83 f9 00 | cmp    $0x0,%ecx
19: 78 f5 | js     10 <f+0x10>
1b: ff ce | dec    %esi
1d: 75 f1 | jne    10 <f+0x10>
1f: c3 | ret
"""
# The same with a loop of its own head inside it: that one is the innermost.
INNER_HEAD = TWO_BRANCHES_BACK.replace(
    "1b: ff ce | dec    %esi", "1b: ff ce | dec    %esi\n" "1c: 75 fd | jne    1b <f+0x1b>"
)


def spans(loops):
    return [(loop.start, loop.end) for loop in loops]


class Reader(unittest.TestCase):
    def test_innermost_loops(self):
        outer = (
            "26fe: ff c3 | inc    %ebx\n"
            + CLANG_ONE_ELEMENT.strip()
            + "\n270f: eb ed | jmp    26fe <x>"
        )
        cases = [
            ("one loop", CLANG_ONE_ELEMENT, [(0x2700, 0x270D)]),
            ("two branches back to one head", TWO_BRANCHES_BACK, [(0x10, 0x1D)]),
            ("a loop with another head inside", INNER_HEAD, [(0x1B, 0x1C)]),
            ("two nested", outer, [(0x2700, 0x270D)]),
            ("a backward jump over a return", GCC_BACKWARD_ENTRY, []),
            ("the trial loop around calls", GCC_TRIAL, [(0x1258, 0x12D4)]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(spans(disassembly.innermost_loops(listing(text))), expected)

    def test_loop_holds_its_instructions_and_the_padding_before_it(self):
        (loop,) = disassembly.innermost_loops(listing(TWO_BRANCHES_BACK))
        self.assertEqual(
            [insn.address for insn in loop.instructions], [0x10, 0x12, 0x16, 0x19, 0x1B, 0x1D]
        )
        self.assertEqual(loop.padding, 2)

    def test_instructions(self):
        cases = [
            # (line, mnemonic, operands, text, target, constant)
            (
                "10: 2e 0f 1f 84 00 00 00 00 00 | cs nopw 0x0(%rax,%rax,1)",
                "nopw",
                ("0x0(%rax,%rax,1)",),
                "cs nopw 0x0(%rax,%rax,1)",
                None,
                None,
            ),
            (
                "10: e8 3e 0a 00 00 | call   1ca0 <measure(long (*)(int), char const*)>",
                "call",
                ("1ca0 <measure(long (*)(int), char const*)>",),
                "call   1ca0 <measure(long (*)(int), char const*)>",
                0x1CA0,
                None,
            ),
            ("10: ff d6 | call   *%rsi", "call", ("*%rsi",), "call   *%rsi", None, None),
            (
                "10: 66 0f 6f 2d c6 07 00 00 | movdqa 0x7c6(%rip),%xmm5        # 7e0 <C+0x1c>",
                "movdqa",
                ("0x7c6(%rip)", "%xmm5"),
                "movdqa 0x7c6(%rip),%xmm5",
                None,
                0x7E0,
            ),
        ]
        for line, mnemonic, operands, text, target, constant in cases:
            with self.subTest(line):
                (insn,) = listing(line)
                self.assertEqual(
                    (insn.mnemonic, insn.operands, insn.text, insn.target, insn.constant),
                    (mnemonic, operands, text, target, constant),
                )

    def test_registers(self):
        cases = [
            ("%eax", "rax", 32),
            ("%r9d", "r9", 32),
            ("%sil", "rsi", 8),
            ("%rsp", "rsp", 64),
            ("%ymm3", "xmm3", None),
            ("0x8(%rsp)", None, None),
            ("$0x1", None, None),
        ]
        for operand, name, bits in cases:
            with self.subTest(operand):
                self.assertEqual(
                    (disassembly.register(operand), disassembly.register_bits(operand)),
                    (name, bits),
                )

    def test_constant_steps(self):
        cases = [
            ("add    $0xfffffffc,%eax", ("%eax", -4)),
            ("add    $0xfffffffffffffffe,%rax", ("%rax", -2)),
            ("sub    $0x1,%r14d", ("%r14d", -1)),
            ("dec    %edx", ("%edx", -1)),
            ("lea    0x2(%rdx),%rdx", ("%rdx", 2)),
            ("lea    0x1(%rdx),%rsi", None),
            ("add    %rax,%rcx", None),
            ("incq   0x2b21(%rip)", None),
        ]
        for text, step in cases:
            with self.subTest(text):
                self.assertEqual(disassembly.constant_step(listing("10: | " + text)[0]), step)


# A 15-byte loop body, its last instruction the branch back (two bytes).
SCALAR_BODY = [
    ("89 ce", "mov    %ecx,%esi"),
    ("f7 de", "neg    %esi"),
    ("0f 48 f1", "cmovs  %ecx,%esi"),
    ("01 f0", "add    %esi,%eax"),
    ("ff c1", "inc    %ecx"),
    ("ff ca", "dec    %edx"),
]
NOPS = {
    0: [],
    1: [("90", "nop")],
    2: [("66 90", "xchg   %ax,%ax")],
    4: [("0f 1f 40 00", "nopl   0x0(%rax)")],
    11: [("66 66 2e 0f 1f 84 00 00 00 00 00", "data16 cs nopw 0x0(%rax,%rax,1)")],
}


def loop_at(start, padding):
    """The scalar loop with its head at start, after padding bytes of nops
    and an instruction that is not one."""
    lines, address = [], start - padding - 2
    for raw, text in [("31 c0", "xor    %eax,%eax")] + NOPS[padding] + SCALAR_BODY:
        lines.append("%x: %s | %s" % (address, raw, text))
        address += len(raw.split())
    distance = (start - address - 2) % 256
    lines.append("%x: 75 %02x | jne    %x <f+0x10>" % (address, distance, start))
    return "\n".join(lines)


class Placement(unittest.TestCase):
    def test_placement_of_a_loop(self):
        cases = [
            # (head, padding, offset in the line, crossed 16, 32, 64)
            ("aligned to its line", 0x1000, 11, 0, False, False, False),
            ("crossing 16 alone", 0x1008, 4, 8, True, False, False),
            ("crossing 32 but not 64", 0x1018, 2, 24, True, True, False),
            ("crossing 32 and 64", 0x1038, 0, 56, True, True, True),
            ("at the end of a 16-byte block", 0x1031, 0, 49, False, False, False),
        ]
        for name, head, padding, offset, crosses_16, crosses_32, crosses_64 in cases:
            with self.subTest(name):
                (loop,) = disassembly.innermost_loops(listing(loop_at(head, padding)))
                self.assertEqual((loop.start, loop.end), (head, head + 13))
                self.assertEqual(
                    loop.placement,
                    disassembly.Placement(offset, 15, crosses_16, crosses_32, crosses_64, padding),
                )

    def test_placement_in_words(self):
        cases = [
            (
                0x1000,
                11,
                "15 bytes from byte 0 of a 64-byte line, within one 16-byte"
                " block; 11 bytes of padding before it",
            ),
            (
                0x1018,
                2,
                "15 bytes from byte 24 of a 64-byte line, crossing a 32-byte"
                " boundary, not a 64-byte one; 2 bytes of padding before it",
            ),
            (
                0x1038,
                1,
                "15 bytes from byte 56 of a 64-byte line, crossing a 64-byte line"
                " boundary; 1 byte of padding before it",
            ),
        ]
        for head, padding, text in cases:
            with self.subTest(hex(head)):
                (loop,) = disassembly.innermost_loops(listing(loop_at(head, padding)))
                self.assertEqual(loop.placement.text(), text)


class Symbols(unittest.TestCase):
    def test_folded_kernels_share_their_instructions(self):
        table = [
            "0000000000002610 g     F .text\t00000000000000a2              sum_abs_unroll0(int)",
            "0000000000002610 g     F .text\t00000000000000a2              sum_absx_unroll0(int)",
            "00000000000026b0 g     F .text\t0000000000000029              sum_abs64_novector(int)",
            "0000000000004dd8 g     O .bss\t0000000000000008              warmup_counter",
        ]
        functions, objects = disassembly.parse_symbols(table, [])
        instructions = listing(CLANG_ONE_ELEMENT.replace("2700:", "2610:"))
        program = disassembly.Program("unused", instructions, functions, objects, [])
        self.assertEqual(
            disassembly.function(program, "sum_abs_unroll0"),
            disassembly.function(program, "sum_absx_unroll0"),
        )
        self.assertEqual(disassembly.folded_names(program, "sum_abs_unroll0"), ["sum_absx_unroll0"])
        self.assertEqual(disassembly.folded_names(program, "sum_abs64_novector"), [])
        self.assertEqual(objects, {"warmup_counter": 0x4DD8})

    def test_windows_symbols_are_placed_in_their_section(self):
        table = [
            "[116](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 1) 0x0000000000000530 sum_abs(int)",
            "[118](sec  1)(fl 0x00)(ty   20)(scl   2) (nx 0) 0x0000000000000560 sum_absx(int)",
            "[1268](sec  6)(fl 0x00)(ty    0)(scl   2) (nx 0) 0x0000000000000040 warmup_counter",
        ]
        functions, objects = disassembly.parse_symbols(
            table, [0x140001000, 0, 0, 0, 0, 0x140007000]
        )
        self.assertEqual(functions["sum_abs"], {(0x140001530, 0x140001560)})
        self.assertEqual(objects["warmup_counter"], 0x140007040)

    def test_bytes_are_read_where_a_section_holds_them(self):
        sections = disassembly.parse_sections(
            """
Idx Name          Size      VMA               LMA               File off  Algn
  0 .rodata       00000010  0000000000002000  0000000000002000  00000004  2**4
                  CONTENTS, ALLOC, LOAD, READONLY, DATA
  1 .bss          00000100  0000000000004000  0000000000004000  00000014  2**5
                  ALLOC
""".strip().splitlines()
        )
        with tempfile.NamedTemporaryFile() as executable:
            executable.write(bytes(range(0x20)))
            executable.flush()
            program = disassembly.Program(executable.name, [], {}, {}, sections)
            cases = [
                (0x2000, 4, bytes([4, 5, 6, 7])),
                (0x200C, 4, bytes([16, 17, 18, 19])),
                (0x200E, 4, None),
                (0x4000, 1, None),
                (0x1FFF, 2, None),
            ]
            for address, count, data in cases:
                with self.subTest(address=hex(address)):
                    self.assertEqual(disassembly.read_bytes(program, address, count), data)

    def test_what_is_no_regular_file_is_not_read(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaisesRegex(disassembly.ReadError, "is not a regular file"):
                disassembly.load(folder)


class Checks(unittest.TestCase):
    def test_steps_per_iteration(self):
        cases = [
            ("one vector step, widened sums", GCC_ONE_VECTOR_STEP, []),
            ("one vector step, three operands", CLANG_ONE_VECTOR_STEP, []),
            ("one element", CLANG_ONE_ELEMENT, []),
            ("one vector step, absolute value by an addition", CLANG_ABSOLUTE_BY_ADDITION, []),
            ("one element, its index by an addition", CLANG_INDEX_BY_ADDITION, []),
            (
                "two vector steps",
                CLANG_TWO_VECTOR_STEPS,
                [
                    "2 packed advances by a loop-invariant step, not one",
                    "packed accumulation into 2 vector sums, not one",
                ],
            ),
            (
                "two elements",
                GCC_TWO_ELEMENTS,
                ["%rdx advances by 2", "2 additions to sums, not one"],
            ),
        ]
        for name, text, faults in cases:
            with self.subTest(name):
                loops = disassembly.innermost_loops(listing(text))
                self.assertEqual(len(loops), 1)
                self.assertEqual(code_checks.loop_step_faults(loops[0]), faults)

    def test_vex_is_told_by_the_bytes(self):
        cases = [
            ("10: c5 f1 fe ca | vpaddd %xmm2,%xmm1,%xmm1", True),
            ("10: c4 e2 79 1e d9 | vpabsd %xmm1,%xmm3", True),
            ("10: 62 f1 7d 08 fe c1 | vpaddd %xmm1,%xmm0,%xmm0", True),
            ("10: 66 0f fe c5 | paddd  %xmm5,%xmm0", False),
            ("10: f2 48 0f 2a cc | cvtsi2sd %rsp,%xmm1", False),
            ("10: 48 ff 05 21 2b 00 00 | incq   0x2b21(%rip)", False),
        ]
        for text, vex in cases:
            with self.subTest(text):
                self.assertEqual(code_checks.is_vex(listing(text)[0]), vex)

    def test_extensions_beyond_the_baseline(self):
        cases = [
            ("10: 66 0f 38 1e c8 | pabsd  %xmm0,%xmm1", "SSE3-SSE4.2"),
            ("10: 66 0f 38 37 c1 | pcmpgtq %xmm1,%xmm0", "SSE3-SSE4.2"),
            ("10: 66 0f 38 35 c0 | pmovzxdq %xmm0,%xmm0", "SSE3-SSE4.2"),
            ("10: 66 48 0f 3a 22 c0 01 | pinsrq $0x1,%rax,%xmm0", "SSE3-SSE4.2"),
            ("10: f3 48 0f b8 c7 | popcnt %rdi,%rax", "SSE3-SSE4.2"),
            ("10: c4 e2 79 1e d9 | vpabsd %xmm1,%xmm3", "VEX"),
            ("10: 66 0f fe c5 | paddd  %xmm5,%xmm0", None),
            ("10: 66 0f d4 d3 | paddq  %xmm3,%xmm2", None),
            ("10: 66 0f c5 c0 01 | pextrw $0x1,%xmm0,%eax", None),
            ("10: 66 0f 76 c1 | pcmpeqd %xmm1,%xmm0", None),
        ]
        for text, extension in cases:
            with self.subTest(text):
                self.assertEqual(code_checks.extension(listing(text)[0]), extension)


class TimedWindow(unittest.TestCase):
    def test_faults(self):
        cases = [
            ("the harness as built", "", "", []),
            (
                "kernel called directly",
                "call   *%rsi",
                "call   1630 <sum_abs(int)>",
                ["the call in the window is not through the kernel pointer"],
            ),
            (
                "result not stored",
                "mov    %rax,0x40(%rsp)",
                "mov    %rax,%rbx",
                ["the result is not stored between the call and RDTSCP"],
            ),
            (
                "a second call",
                "128e:",
                "128b: e8 00 00 00 00 | call   1cd0 <x>\n128e:",
                ["2 calls between RDTSC and RDTSCP, not one"],
            ),
            (
                "no fence before",
                "126e: 0f a2 | cpuid",
                "126e: 90 | nop",
                ["CPUID does not fence RDTSC before and RDTSCP after"],
            ),
        ]
        for name, original, replacement, faults in cases:
            with self.subTest(name):
                trial = listing(GCC_TRIAL.replace(original, replacement) if original else GCC_TRIAL)
                self.assertEqual(code_checks.timed_window_faults(trial), faults)


class Warmup(unittest.TestCase):
    def test_faults(self):
        cases = [
            ("load, add and store", GCC_WARMUP, []),
            ("unrolled increments in memory", CLANG_WARMUP, []),
            (
                "six increments merged into one",
                GCC_WARMUP.replace("$0x1,%rax", "$0x6,%rax").replace("$0x1,%rdx", "$0x6,%rdx"),
                ["the loop's count [('%rdx', -6)] does not advance by 1 in a 64-bit register"],
            ),
            (
                "count in 32 bits",
                GCC_WARMUP.replace("sub    $0x1,%rdx", "sub    $0x1,%edx"),
                ["the loop's count [('%edx', -1)] does not advance by 1 in a 64-bit register"],
            ),
            ("folded into one addition", FOLDED_WARMUP, ["0 loops use the counter, not one"]),
        ]
        for name, text, faults in cases:
            with self.subTest(name):
                self.assertEqual(
                    code_checks.warmup_faults(listing(text), COUNTER, 3300000000), faults
                )


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

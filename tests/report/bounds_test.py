"""usage: bounds_test.py

Each loop's limit on fixed listings and fixed probes: the loop-carried chains
(one per iteration, two side by side, a sum kept in two registers
alternately, a chain through an instruction without a latency probe), the
throughput bound, each branch at the rate of its direction (the back-edge
taken, one inside the body not taken but where the path takes it), the
elements per iteration, and loops that cannot be bounded, each saying why."""

import unittest

from reporting.reading import bounds, disassembly
from reporting.machine import probes

# Round figures, so that each expected limit is plain arithmetic. The moves
# take a cycle in their probes' chains, as on a core that does not rename
# them away, and add nothing to a loop's chains all the same.
LATENCY = {"add": 1.0, "inc": 1.0, "neg": 1.0, "cmov": 1.0, "mov": 1.0, "lea": 1.0}
LATENCY.update({"paddd": 2.0, "paddq": 2.0, "psrad": 2.0, "pxor": 2.0, "psubd": 2.0})
LATENCY.update({"movdqa": 1.0, "movdqu": 1.0, "vmovdqu": 1.0, "vpaddq": 2.0})
THROUGHPUT = {name: 0.25 for name in LATENCY}
THROUGHPUT.update({"psrad": 0.5, "cmp+jcc": 0.5, "test+jcc": 0.5, "loop": 0.5})
FIXED = probes.Probes(
    latency={name: probes.Probe(cycles, 1.0) for name, cycles in LATENCY.items()},
    throughput={name: probes.Probe(cycles, 1.0) for name, cycles in THROUGHPUT.items()},
)


def listing(text):
    """A loop from objdump -d -w lines "address: bytes<TAB>instruction", its
    head the first; the bytes are made up, two per instruction."""
    lines = []
    for line in text.strip().splitlines():
        address, instruction = line.strip().split(":", 1)
        lines.append(f"  {address}:\t90 90\t{instruction.strip()}")
    instructions = disassembly.parse_disassembly(lines)
    return disassembly.Loop(instructions[0].address, instructions[-1].address, instructions)


SCALAR_ADD = """
    1000: mov    %rax,%rdx
    1003: neg    %rdx
    1006: cmovs  %rax,%rdx
    100a: add    $0x1,%rax
    100e: add    %rdx,%rcx
    1011: cmp    %rax,%rsi
    1014: jne    1000 <f+0x10>
"""
# Two paddd chains (the index vector xmm1, the sum xmm2), four lanes.
TWO_PADDD = """
    1000: movdqa %xmm1,%xmm0
    1004: add    $0x1,%eax
    1007: paddd  %xmm4,%xmm1
    100b: movdqa %xmm0,%xmm3
    100f: psrad  $0x1f,%xmm3
    1014: pxor   %xmm3,%xmm0
    1018: psubd  %xmm3,%xmm0
    101c: paddd  %xmm0,%xmm2
    1020: cmp    %esi,%eax
    1022: jne    1000 <f+0x10>
"""
# The sum is in rbx after an iteration that found it in rax, and back: three
# additions to it per round of two iterations.
ALTERNATE = """
    1000: add    %rdx,%rax
    1003: add    %rdx,%rax
    1006: add    %rdx,%rax
    1009: mov    %rax,%rcx
    100c: mov    %rbx,%rax
    100f: mov    %rcx,%rbx
    1012: inc    %rdx
    1015: cmp    %rdx,%rsi
    1018: jne    1000 <f+0x10>
"""
# The sum passes a move each iteration, to and from xmm0.
MOVED_SUM = """
    1000: vmovdqu %xmm1,%xmm0
    1004: vpaddq %xmm3,%xmm0,%xmm1
    1008: add    $0x1,%eax
    100b: cmp    %edx,%eax
    100d: jne    1000 <f+0x10>
"""
# The sum in one register, two additions after each other per iteration.
SERIAL_SUM = """
    1000: paddq  %xmm3,%xmm2
    1004: paddq  %xmm1,%xmm2
    1008: add    $0x1,%eax
    100b: cmp    %edx,%eax
    100d: jne    1000 <f+0x10>
"""
# Eight shifts, each of its own register: eight short chains side by side,
# bounded by the shifts' throughput.
EIGHT_SHIFTS = "\n".join(f"    {0x1000 + 5 * n:x}: psrad  $0x1,%xmm{n}" for n in range(8)) + (
    "\n    1028: add    $0x1,%eax\n    102b: cmp    %edx,%eax\n    102d: jne    1000 <f+0x10>"
)
# The sum stays in memory: each iteration reads what the last one stored.
MEMORY_SUM = """
    1000: mov    %eax,%edx
    1002: neg    %edx
    1004: cmovs  %eax,%edx
    1007: add    %edx,0x8(%rsp)
    100b: add    $0x1,%eax
    100e: cmp    %esi,%eax
    1010: jne    1000 <f+0x10>
"""
# A skip over the addition: two paths, the shorter one bounds the loop.
FORKED = """
    1000: test   %rdx,%rdx
    1003: je     100c <f+0x1c>
    1005: add    %rdx,%rcx
    1008: add    %rdx,%rcx
    100c: add    $0x1,%rdx
    1010: cmp    %rdx,%rsi
    1013: jne    1000 <f+0x10>
"""
# A compare and branch out of the loop, not taken while it runs, before the
# back-edge's.
INNER_EXIT = """
    1000: add    $0x1,%rax
    1004: cmp    %rax,%rdi
    1007: je     1020 <f+0x30>
    1009: cmp    %rax,%rsi
    100c: jne    1000 <f+0x10>
"""
CALLING = """
    1000: call   2000 <abs@plt>
    1005: add    %eax,%ebx
    1007: dec    %ebp
    1009: jne    1000 <f+0x10>
"""
# A compare's flags feed the next iteration's cmov, which feeds the compare.
FLAGS_AROUND = """
    1000: cmovl  %rdx,%rax
    1004: add    $0x1,%rcx
    1008: cmp    %rax,%rdx
    100b: jne    1000 <f+0x10>
"""
# The sum goes through the cmov: |sum| + index.
CMOV_SUM = """
    1000: mov    %rcx,%rdx
    1003: neg    %rdx
    1006: cmovs  %rcx,%rdx
    100a: add    $0x1,%rax
    100e: lea    (%rdx,%rax),%rcx
    1012: cmp    %rax,%rsi
    1015: jne    1000 <f+0x10>
"""
# One instruction more than the analysis follows, on the one path.
TOO_LONG = "\n".join(f"    {0x1000 + 3 * n:x}: add    %rdx,%rcx" for n in range(bounds.MOST_STEPS))
TOO_LONG += f"\n    {0x1000 + 3 * bounds.MOST_STEPS:x}: jne    1000 <f+0x10>"


def branch_rates(pair, taken):
    """FIXED, with pairs of compare or test and branch not taken at pair
    cycles each, and taken branches at taken cycles."""
    throughput = {**THROUGHPUT, "cmp+jcc": pair, "test+jcc": pair, "loop": taken}
    return probes.Probes(
        latency=FIXED.latency,
        throughput={name: probes.Probe(cycles, 1.0) for name, cycles in throughput.items()},
    )


NO_CMOV_LATENCY = probes.Probes(
    latency={k: v for k, v in FIXED.latency.items() if k != "cmov"},
    throughput=FIXED.throughput,
)


class Limits(unittest.TestCase):
    def test_bounded_loops(self):
        # (listing, elements per iteration, limit per element, latency and
        # throughput per iteration, words)
        cases = [
            (SCALAR_ADD, 1, 1.0, 1.0, 0.5, "two add chains of 1.0 cycles, 1 element per iteration"),
            (
                TWO_PADDD,
                4,
                0.5,
                2.0,
                0.5,
                "two paddd chains of 2.0 cycles, 4 elements per iteration",
            ),
            (
                ALTERNATE,
                1,
                1.5,
                1.5,
                0.75,
                "an add+add+add+mov+mov+mov chain of 3.0 cycles per 2 iterations, through 2"
                " registers alternately, 1 element per iteration",
            ),
            (
                SERIAL_SUM,
                2,
                2.0,
                4.0,
                0.5,
                "a paddq+paddq chain of 4.0 cycles, 2 elements per iteration",
            ),
            (
                EIGHT_SHIFTS,
                4,
                1.0,
                2.0,
                4.0,
                "throughput: 8 psrad at 2.00 per cycle, 4 elements per iteration",
            ),
            (FORKED, 1, 1.0, 1.0, 1.0, "an add chain of 1.0 cycles, 1 element per iteration"),
            (
                TWO_PADDD.replace("movdqa", "movdqu"),
                4,
                0.5,
                2.0,
                0.5,
                "two paddd chains of 2.0 cycles, 4 elements per iteration",
            ),
            (
                MOVED_SUM,
                2,
                1.0,
                2.0,
                0.5,
                "a vmovdqu+vpaddq chain of 2.0 cycles, 2 elements per iteration",
            ),
            (
                TWO_PADDD.replace("1020: cmp", "101e: nopw   0x0(%rax,%rax,1)\n    1020: cmp"),
                4,
                0.5,
                2.0,
                0.5,
                "two paddd chains of 2.0 cycles, 4 elements per iteration",
            ),
        ]
        for text, elements, limit, latency, throughput, words in cases:
            with self.subTest(words):
                found = bounds.bound(listing(text), elements, FIXED)
                self.assertEqual(found.problem, "")
                self.assertAlmostEqual(found.cycles_per_element, limit)
                self.assertAlmostEqual(found.latency_cycles, latency)
                self.assertAlmostEqual(found.throughput_cycles, throughput)
                self.assertEqual(found.words, words)

    def test_each_branch_at_the_rate_of_its_direction(self):
        # (listing, cycles of a not-taken pair, of a taken branch, limit, words):
        # the back-edge is a taken branch alone, however its condition is set,
        # and a branch inside the body is a not-taken pair but on a path that
        # takes it.
        cases = [
            (
                INNER_EXIT,
                2.0,
                1.0,
                2.0,
                "throughput: 1 not-taken cmp+jcc at 0.50 per cycle, 1 element per iteration",
            ),
            (
                INNER_EXIT,
                0.5,
                1.5,
                1.5,
                "throughput: a taken branch at 0.67 per cycle, 1 element per iteration",
            ),
            (
                FORKED,
                2.0,
                0.75,
                1.5,
                "throughput: two taken branches at 1.33 per cycle, 1 element per iteration",
            ),
        ]
        for text, pair, taken, limit, words in cases:
            with self.subTest(words):
                found = bounds.bound(listing(text), 1, branch_rates(pair, taken))
                self.assertEqual(found.problem, "")
                self.assertAlmostEqual(found.cycles_per_element, limit)
                self.assertEqual(found.words, words)

    def test_the_probes_that_set_the_limit(self):
        # (listing, probes, the probes named, each (kind, name)): the latency
        # probes of the heaviest chains but for the moves, which weigh
        # nothing, or the rate of the term that binds. Each probe's spread is
        # that of its own table, the throughput's twice the latency's.
        apart = probes.Probes(
            latency=FIXED.latency,
            throughput={
                name: probes.Probe(figure.cycles, 2.0) for name, figure in FIXED.throughput.items()
            },
        )
        latency, throughput = bounds.LATENCY, bounds.THROUGHPUT
        cases = [
            (TWO_PADDD, apart, [(latency, "paddd")]),
            (MOVED_SUM, apart, [(latency, "vpaddq")]),
            (CMOV_SUM, apart, [(latency, "neg"), (latency, "cmov"), (latency, "lea")]),
            (EIGHT_SHIFTS, apart, [(throughput, "psrad")]),
            (INNER_EXIT, branch_rates(2.0, 1.0), [(throughput, "cmp+jcc")]),
            (INNER_EXIT, branch_rates(0.5, 1.5), [(throughput, "loop")]),
        ]
        for text, figures, named in cases:
            with self.subTest(named=named):
                found = bounds.bound(listing(text), 1, figures)
                self.assertEqual(found.problem, "")
                self.assertEqual(
                    found.set_by,
                    [
                        bounds.SettingProbe(kind, name, getattr(figures, kind)[name].spread_percent)
                        for kind, name in named
                    ],
                )

    def test_unbounded_loops_say_why(self):
        cases = [
            (MEMORY_SUM, 1, FIXED, "`add    %edx,0x8(%rsp)` stores to memory, through which"),
            (CALLING, 1, FIXED, "a call (`call   2000 <abs@plt>`)"),
            (FLAGS_AROUND, 1, FIXED, "a loop-carried chain runs through `cmp`,"),
            (CMOV_SUM, 1, NO_CMOV_LATENCY, "a loop-carried chain runs through `cmovs`,"),
            (TWO_PADDD.replace("psubd", "psubq"), 4, FIXED, "no throughput probe for `psubq`"),
            (
                SCALAR_ADD.replace("neg    %rdx", "sar    %cl,%rdx"),
                1,
                FIXED,
                "no throughput probe for `sar by a register`",
            ),
            (SCALAR_ADD, None, FIXED, "the elements per iteration are unknown"),
            (TOO_LONG, 1, FIXED, f"more than {bounds.MOST_STEPS} instructions along the paths"),
            (TWO_PADDD, 4, probes.Probes(problem="gone"), "no probes of the core: gone"),
        ]
        for text, elements, figures, why in cases:
            with self.subTest(why):
                found = bounds.bound(listing(text), elements, figures)
                self.assertIsNone(found.cycles_per_element)
                self.assertTrue(found.problem.startswith(why), found.problem)

    def test_latency_off_the_chains_is_not_needed(self):
        # SCALAR_ADD's cmov computes what the sum adds, on no loop-carried chain.
        found = bounds.bound(listing(SCALAR_ADD), 1, NO_CMOV_LATENCY)
        self.assertEqual((found.problem, found.cycles_per_element), ("", 1.0))
        with_cmov = bounds.bound(listing(CMOV_SUM), 1, FIXED)
        self.assertEqual(with_cmov.latency_cycles, 3.0)


if __name__ == "__main__":
    unittest.main()

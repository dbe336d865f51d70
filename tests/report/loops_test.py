"""usage: loops_test.py BIN_DIR TOOLCHAIN

The loop reader on this build's executables: every kernel's innermost loop
is found, its elements per iteration are read from the loop and llvm-mca
predicts it; the directives show in what is read (a novector loop takes one
element per iteration, an Unroll(0) loop at most one vector step). Then the
reader on a small listing with the shapes that mislead it."""

import os
import sys
import unittest

from reporting.reading import index_step, loops, disassembly, mca, parse
from reporting.runs import run


# sum_abs64_unroll0 counts in 32 bits: elements per iteration of the loop that
# each code generator makes of it for each deliverable's target (with a
# 64-bit index GCC's would take two 64-bit lanes instead of four).
ABS64_UNROLL0_ELEMENTS = {
    "gcc": {"tavik-ext": 4, "tavik-ext-sse42": 4, "tavik-ext-avx": 4},
    "mingw": {"tavik-ext": 4, "tavik-ext-sse42": 4, "tavik-ext-avx": 4},
    "clang": {"tavik-ext": 2, "tavik-ext-sse42": 2, "tavik-ext-avx": 2},
}


def executable(deliverable):
    return os.path.join(BIN_DIR, deliverable + run.suffix(TOOLCHAIN))


class BuiltLoops(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cpu = mca.host_cpu()
        cls.kernels = {}
        for deliverable in parse.deliverables():
            path = executable(deliverable)
            plan = PLANS.of[deliverable]
            for measurement, kernel in zip(
                plan, loops.analyse(path, [m.kernel for m in plan], cpu)
            ):
                cls.kernels[deliverable, measurement] = kernel

    def test_every_kernel_has_a_predicted_loop(self):
        for (deliverable, measurement), kernel in self.kernels.items():
            with self.subTest(deliverable=deliverable, kernel=kernel.kernel):
                self.assertEqual(kernel.problem, "")
                self.assertGreaterEqual(kernel.chosen.elements, 1)
                self.assertGreater(kernel.cycles_per_iteration, 0)
                self.assertEqual(kernel.chosen.instructions[-1].target, kernel.chosen.start)

    def test_directives_show_in_the_loops(self):
        for (deliverable, measurement), kernel in self.kernels.items():
            loop = kernel.chosen
            with self.subTest(deliverable=deliverable, kernel=kernel.kernel):
                if measurement.group == "novector":
                    self.assertFalse(index_step.is_vector_loop(loop), loop.step_how)
                    self.assertEqual(loop.elements, 1, loop.step_how)
                if measurement.group == "unroll0":
                    self.assertLessEqual(loop.elements, loop.lanes, loop.step_how)

    def test_abs64_unroll0_counts_in_32_bits(self):
        shapes = {
            deliverable: kernel
            for (deliverable, _), kernel in self.kernels.items()
            if kernel.kernel == "sum_abs64_unroll0"
        }
        self.assertEqual(set(shapes), set(ABS64_UNROLL0_ELEMENTS[TOOLCHAIN]))
        for deliverable, kernel in shapes.items():
            with self.subTest(deliverable=deliverable):
                self.assertEqual(
                    [loop.index_bits for loop in kernel.loops],
                    [32] * len(kernel.loops),
                    [loop.step_how for loop in kernel.loops],
                )
                self.assertEqual(
                    kernel.chosen.elements,
                    ABS64_UNROLL0_ELEMENTS[TOOLCHAIN][deliverable],
                    kernel.chosen.step_how,
                )

    def test_folded_kernels_name_each_other(self):
        for (deliverable, _), kernel in self.kernels.items():
            for other in kernel.same_code_as:
                partner = next(
                    (
                        k
                        for (d, _), k in self.kernels.items()
                        if d == deliverable and k.kernel == other
                    ),
                    None,
                )
                if partner:
                    self.assertIn(kernel.kernel, partner.same_code_as)
                    self.assertEqual(partner.address, kernel.address)


LISTING = [
    # A vector loop whose step comes from an immediate through a register,
    # then a scalar remainder loop, then tail code that a backward jump
    # enters without closing a loop.
    (0x10, "mov    $0x2,%r8d"),
    (0x16, "vmovq  %r8,%xmm4"),
    (0x1B, "vpunpcklqdq %xmm4,%xmm4,%xmm4"),
    (0x20, "vpaddq %xmm4,%xmm1,%xmm1"),
    (0x24, "add    $0x1,%eax"),
    (0x27, "cmp    %esi,%eax"),
    (0x29, "jne    20 <f+0x10>"),
    (0x2B, "mov    %rax,%rcx"),
    (0x2E, "add    $0xfffffffffffffffe,%rax"),
    (0x32, "jne    2b <f+0x1b>"),
    (0x34, "add    %rcx,%rdx"),
    (0x37, "ret"),
    (0x38, "jmp    34 <f+0x24>"),
]


class Listing(unittest.TestCase):
    def setUp(self):
        self.instructions = disassembly.parse_disassembly(
            f"  {address:x}:\t\t{text}" for address, text in LISTING
        )
        self.code = index_step.Code(None, self.instructions)
        self.found = disassembly.innermost_loops(self.instructions)

    def test_a_backward_jump_into_tail_code_is_no_loop(self):
        self.assertEqual(
            [(loop.start, loop.end) for loop in self.found], [(0x20, 0x29), (0x2B, 0x32)]
        )

    def test_steps(self):
        vector, scalar = self.found
        self.assertEqual(index_step.index_step(vector, self.code)[:3], (2, 2, 64))
        self.assertEqual(index_step.index_step(scalar, self.code)[:3], (2, 1, 64))

    def test_llvm_mca_reads_the_loop(self):
        cycles, problem = mca.predict(self.found[0], mca.host_cpu())
        self.assertEqual(problem, "")
        self.assertGreater(cycles, 0)


if __name__ == "__main__":
    BIN_DIR, TOOLCHAIN = sys.argv[1:3]
    PLANS = parse.build_products(os.path.dirname(BIN_DIR)).plans
    unittest.main(argv=sys.argv[:1])

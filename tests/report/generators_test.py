"""usage: generators_test.py

The section that compares the versions of a code generator, and loops.md's
account of which versions made the same loop, on fixed runs and loops: GCC
11 against 12, whose _abs64 loop differs in one register and runs at half
the speed, and Clang 13 against 19 with the same loops and the same speed."""

import unittest

from fixed_report import table_rows
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate, generators, verdicts
from reporting import errors
from reporting.reading import loops, disassembly

DELIVERABLE = "tavik-dyn"
SLOW_KERNEL = "sum_abs64"
RUNS = (1, 2, 3, 4)


def outcomes(toolchain, slow):
    return [
        figures_outcome(
            toolchain,
            DELIVERABLE,
            run,
            lambda index, m: (2.0 if slow and m.kernel == SLOW_KERNEL else 1.0) + run / 100,
        )
        for run in RUNS
    ]


def loop_of(kernel, sum_register, at):
    lines = [
        f"    {at:x}:\t48 89 c2\tmov    %rax,%rdx",
        f"    {at + 3:x}:\t48 f7 da\tneg    %rdx",
        f"    {at + 6:x}:\t48 01 d1\tadd    %rdx,%{sum_register}",
        f"    {at + 9:x}:\t75 f5\tjne    {at:x} <{kernel}(int)+0x18>",
    ]
    instructions = disassembly.parse_disassembly(lines)
    return loops.KernelLoop(
        kernel, at, chosen=loops.Loop(at, instructions[-1].address, instructions)
    )


def kernel_loops(toolchain, at, odd_register=None):
    return {
        (toolchain, DELIVERABLE): [
            loop_of(
                m.kernel, odd_register if odd_register and m.kernel == SLOW_KERNEL else "rcx", at
            )
            for m in PLANS.of[DELIVERABLE]
        ]
    }


TOOLCHAINS = ["gcc", "clang", "mingw", "gcc-11", "clang-13"]
ALL_OUTCOMES = [o for t in TOOLCHAINS for o in outcomes(t, t == "gcc-11")]
LOOPS = {
    **kernel_loops("gcc", 0x1618),
    **kernel_loops("gcc-11", 0x1628, "r8"),
    **kernel_loops("clang", 0x2700),
    **kernel_loops("clang-13", 0x2900),
    **kernel_loops("mingw", 0x1400),
}


def compared(toolchains):
    columns = aggregate.columns(ALL_OUTCOMES, toolchains, PLANS)
    return "\n".join(
        generators.section(
            columns,
            toolchains,
            0.0,
            lambda theirs, mine, label: aggregate.judge_cells(
                theirs, label, mine, label, verdicts.NoiseFloor()
            ),
            LOOPS,
            "counter clocks",
        )
    )


def rows_under(text, heading):
    return table_rows(text.split(f"### {heading}\n", 1)[1].split("###", 1)[0])


class Compared(unittest.TestCase):
    def test_each_family_side_by_side_against_its_default(self):
        text = compared(TOOLCHAINS)
        self.assertNotIn("mingw", text)
        cases = [
            (
                "GCC",
                ["deliverable", "measurement", "GCC 11", "GCC 12", "12 vs 11", "same loop"],
                ["tavik-dyn", "_abs64 Unroll: default", "2.01", "1.01", "faster 0.50", "11; 12"],
                ["tavik-dyn", "abs Unroll: default", "1.01", "1.01", "same 1.00", "all"],
            ),
            (
                "Clang",
                ["deliverable", "measurement", "Clang 13", "Clang 19", "19 vs 13", "same loop"],
                ["tavik-dyn", "_abs64 Unroll: default", "1.01", "1.01", "same 1.00", "all"],
                ["tavik-dyn", "abs Unroll: default", "1.01", "1.01", "same 1.00", "all"],
            ),
        ]
        for family, header, slow, same in cases:
            with self.subTest(family):
                rows = rows_under(text, family)
                self.assertEqual(rows[0], header)
                self.assertEqual(len(rows) - 1, len(PLANS.of[DELIVERABLE]))
                self.assertIn(slow, rows)
                self.assertIn(same, rows)

    def test_nothing_to_compare_without_two_versions_of_a_family(self):
        for toolchains in (["gcc", "clang", "mingw"], ["gcc-11", "clang"]):
            with self.subTest(toolchains):
                self.assertEqual(compared(toolchains), "")
                self.assertEqual(generators.loops_section(PLANS, LOOPS, toolchains), [])

    def test_loops_say_which_versions_made_the_same_loop(self):
        text = "\n".join(generators.loops_section(PLANS, LOOPS, TOOLCHAINS))
        gcc = text.split("### GCC\n", 1)[1].split("###", 1)[0]
        self.assertIn("- tavik-dyn `sum_abs`: the same loop in GCC 11, 12", gcc)
        self.assertIn(
            "- tavik-dyn `sum_abs64`: a loop of its own in 11; a loop of its own in 12", gcc
        )
        side = gcc.split("```\n", 1)[1].split("```", 1)[0].splitlines()
        self.assertEqual(side[0].split(), ["GCC", "11", "GCC", "12"])
        self.assertEqual(
            [part.strip() for part in side[3].split(" | ")], ["add    %rdx,%r8", "add    %rdx,%rcx"]
        )
        clang = text.split("### Clang\n", 1)[1]
        self.assertNotIn("```", clang)

    def test_a_loop_that_does_not_do_what_its_directives_ask_is_named(self):
        scalar = loop_of("sum_abs_novector", "rcx", 0x3000).chosen
        vector = loop_of("sum_abs_novector", "rcx", 0x3000).chosen
        vector.instructions = disassembly.parse_disassembly(
            ["    3000:\t66 0f fe c1\tpaddd  %xmm1,%xmm0", "    3004:\t75 fa\tjne    3000 <f+0x0>"]
        )
        cases = [
            ("one element", scalar, 1, 1, "novector", []),
            ("one vector step", vector, 4, 4, "unroll0", []),
            ("unrolled by two", scalar, 2, 1, "unroll0", ["2 steps per iteration"]),
            ("interleaved by two", vector, 8, 4, "unroll0", ["2 steps per iteration"]),
            ("vectorised despite novector", vector, 4, 4, "novector", ["vector instructions"]),
        ]
        for name, loop, elements, lanes, group, faults in cases:
            with self.subTest(name):
                loop.elements, loop.lanes = elements, lanes
                self.assertEqual(generators.directive_faults(loop, group), faults)


class Versions(unittest.TestCase):
    def test_a_version_is_ordered_by_its_numbers_in_ascii_digits(self):
        # version, its order, or what the one line says
        cases = [
            ("12", (12,), None),
            ("12.2.1", (12, 2, 1), None),
            ("1\u00b2", None, "the toolchain table's version of gcc-x: a number of at least 0"),
            ("\uff11\uff12", None, "not '\uff11\uff12'"),
            ("12.", None, "not ''"),
            ("1_2", None, "not '1_2'"),
            (" 12", None, "not ' 12'"),
        ]
        for version, order, refusal in cases:
            with self.subTest(version):
                if order:
                    self.assertEqual(generators.version_order(version, "gcc-x"), order)
                else:
                    with self.assertRaises(errors.ReportError) as raised:
                        generators.version_order(version, "gcc-x")
                    self.assertIn(refusal, str(raised.exception))
                    self.assertEqual(raised.exception.status, errors.FAILED)


if __name__ == "__main__":
    unittest.main()

"""usage: side_by_side_test.py

Two loops side by side: instructions aligned where they match, addresses
aside, with each loop's elements, chains and limit under it; the
instructions in which two versions' loops differ, in words; and the
report's markdown wrapped for a terminal, its tables within their width."""

import os
import re
import unittest

from as_read import joined
from reporting.reading import bounds, loops, disassembly
from reporting.writing import markdown
from reporting.judging import side_by_side
from render_test import GOLDEN

SAME, CHANGED, LEFT, RIGHT = (
    side_by_side.SAME,
    side_by_side.CHANGED,
    side_by_side.LEFT_ONLY,
    side_by_side.RIGHT_ONLY,
)


def kernel(at, *texts, elements=4, bound=None):
    """A KernelLoop whose loop is texts at address at, closed by a branch back."""
    lines, address = [], at
    for text in [*texts, f"jne    {at:x} <f(int)+0x10>"]:
        lines.append(f"    {address:x}:\t90 90\t{text}")
        address += 2
    instructions = disassembly.parse_disassembly(lines)
    loop = loops.Loop(at, instructions[-1].address, instructions, elements=elements)
    return loops.KernelLoop("f", at, chosen=loop, bound=bound)


# Clang 13's and 15's scalar abs loop, as objdump shows them.
CLANG_13 = ["mov    %ecx,%eax", "neg    %eax", "cmovl  %ecx,%eax", "add    $0x1,%ecx"]
CLANG_15 = ["mov    %ecx,%eax", "neg    %eax", "cmovs  %ecx,%eax", "inc    %ecx"]


class Aligned(unittest.TestCase):
    def test_rows_of_two_listings(self):
        a, b, c, d = "mov    %eax,%ecx", "neg    %ecx", "add    %ecx,%edx", "dec    %esi"
        cases = [
            ("identical", [a, b, c], [a, b, c], [(a, SAME, a), (b, SAME, b), (c, SAME, c)]),
            (
                "one instruction changed",
                [a, b, c],
                [a, "neg    %edi", c],
                [(a, SAME, a), (b, CHANGED, "neg    %edi"), (c, SAME, c)],
            ),
            ("one inserted", [a, c], [a, b, c], [(a, SAME, a), ("", RIGHT, b), (c, SAME, c)]),
            ("one left out", [a, b, c], [a, c], [(a, SAME, a), (b, LEFT, ""), (c, SAME, c)]),
            (
                "different lengths, paired by mnemonic",
                [a, b, "add    %ecx,%r8d", d],
                [a, "add    %ecx,%r9d", d],
                [
                    (a, SAME, a),
                    (b, LEFT, ""),
                    ("add    %ecx,%r8d", CHANGED, "add    %ecx,%r9d"),
                    (d, SAME, d),
                ],
            ),
            ("one empty", [], [a, b], [("", RIGHT, a), ("", RIGHT, b)]),
        ]
        for name, left, right, expected in cases:
            with self.subTest(name):
                found = side_by_side.aligned(left, right)
                self.assertEqual([(r.left, r.mark, r.right) for r in found], expected)

    def test_the_same_loop_elsewhere_is_the_same_instructions(self):
        found = side_by_side.rows(kernel(0x1618, *CLANG_15), kernel(0x2A40, *CLANG_15))
        self.assertTrue(side_by_side.same(found))
        self.assertEqual(found[len(CLANG_15)].left, "jne    head")
        self.assertEqual(side_by_side.differences(found), ("", ""))

    def test_each_loop_has_its_elements_chains_and_limit_under_it(self):
        chain = bounds.Chain(2.0, ("%xmm0",), (bounds.Trail("paddd", None),), 1)
        vector = bounds.Bound(0.125, 2.0, 2.0, 1.0, [chain, chain, chain], "chains")
        scalar = bounds.Bound(problem="a call (`call abs`), whose time no probe gives")
        found = side_by_side.rows(
            kernel(0x1000, "paddd  %xmm1,%xmm0", elements=4, bound=scalar),
            kernel(0x2000, "vpaddd %ymm1,%ymm0,%ymm0", elements=16, bound=vector),
        )
        text = "\n".join(side_by_side.block("clang tavik-ext", "clang tavik-ext-avx", found))
        lines = text.splitlines()
        self.assertEqual(lines[1].split(), ["clang", "tavik-ext", "clang", "tavik-ext-avx"])
        self.assertRegex(lines[2], r"^paddd  %xmm1,%xmm0 +\| vpaddd %ymm1,%ymm0,%ymm0$")
        under = lines[lines.index("") + 1 :]
        self.assertRegex(under[0], r"^4 elements per iteration +16 elements per iteration$")
        self.assertIn("no limit: a call", text)
        self.assertIn("chains: three paddd chains of 2.0 cycles", text)
        self.assertIn("limit 0.125 core cycles per element, set by", text)
        # the left column's facts never reach into the right's
        width = lines[1].index("clang tavik-ext-avx")
        self.assertTrue(all(len(line) < width or line[width - 1] == " " for line in under))


class Differences(unittest.TestCase):
    def test_what_one_version_changed(self):
        many = [f"paddd  %xmm{n},%xmm0" for n in range(4)] + ["psrad  $0x1f,%xmm5"]
        cases = [
            (
                "two instructions replaced",
                CLANG_13,
                CLANG_15,
                ("`cmovl %ecx,%eax`, `add $0x1,%ecx`", "`cmovs %ecx,%eax`, `inc %ecx`"),
            ),
            ("one left out", CLANG_13, CLANG_13[:-1], ("`add $0x1,%ecx`", "nothing")),
            (
                "many, by their mnemonics",
                many,
                ["vpaddd %ymm1,%ymm0,%ymm0"],
                ("`paddd` ×4, `psrad`", "`vpaddd`"),
            ),
            (
                "many on other registers",
                many,
                [text.replace("%xmm0", "%xmm7") for text in many],
                ("4 instructions on other operands", "the same instructions"),
            ),
        ]
        for name, left, right, expected in cases:
            with self.subTest(name):
                found = side_by_side.rows(kernel(0x1000, *left), kernel(0x3000, *right))
                self.assertEqual(side_by_side.differences(found), expected)


WRAPPED = "x" * 60 + " `code span` - " + "y" * 30 + " 12. " + "z" * 30


class Markdown(unittest.TestCase):
    def test_lines_wrapped_where_they_may_break(self):
        cases = [
            ("a short line stays", "- a list item", ["- a list item"]),
            ("a list item continues under its text", "- " + "word " * 30, None),
            ("a code span is not broken", "w " * 45 + "`a code span`", None),
            ("no line begins a list or heading", "w " * 48 + "- x # y 3. z", None),
            ("a table row stays", "| " + "c | " * 60, ["| " + "c | " * 60]),
        ]
        for name, line, expected in cases:
            with self.subTest(name):
                found = markdown.wrap(line, 100).split("\n")
                if expected is not None:
                    self.assertEqual(found, expected)
                    continue
                self.assertGreater(len(found), 1)
                self.assertEqual(joined("\n".join(found)), " ".join(line.split(" ")).rstrip())
                for continued in found[1:]:
                    self.assertNotRegex(continued.strip(), r"^([-#]|\d+\.) ")
                    if line.startswith("- "):
                        self.assertTrue(continued.startswith("  "))
                self.assertTrue(all(f.count("`") % 2 == 0 for f in found))

    def test_a_wide_table_becomes_tables_within_the_width(self):
        header = ["measurement"] + [f"deliverable {n}" for n in range(8)]
        rows = [["abs Unroll: default"] + ["0.50 / 0.50 / 0.63 (1.26×) !"] * 8]
        text = markdown.table(header, rows, right=range(1, 9))
        lines = [line for line in text.splitlines() if line]
        self.assertTrue(all(len(line) <= markdown.WIDEST_ROW for line in lines))
        headers = [line for line in lines if line.startswith("| measurement")]
        self.assertGreater(len(headers), 1)
        shown = [name.strip() for line in headers for name in line.split("|")[2:-1]]
        self.assertEqual(shown, header[1:])

    def test_the_golden_files_read_in_a_terminal(self):
        for name in ("report.md", "loops.md"):
            with self.subTest(name), open(os.path.join(GOLDEN, name)) as source:
                fenced = False
                for number, line in enumerate(source.read().splitlines(), 1):
                    fenced ^= line.startswith("```")
                    if line.startswith("|"):
                        self.assertLessEqual(len(line), markdown.WIDEST_ROW, f"line {number}")
                    elif not fenced and not re.match(r"#|<", line):
                        unbroken = len(markdown.atoms(line.lstrip())) == 1
                        self.assertTrue(len(line) <= markdown.WIDTH or unbroken, f"line {number}")


if __name__ == "__main__":
    unittest.main()

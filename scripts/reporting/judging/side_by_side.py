"""Two innermost loops side by side: their instructions aligned where they
match (a diff of the two listings, addresses aside), under them each one's
elements per iteration, chains and limit; and the instructions in which they
differ, in a few words.

usage: from reporting.judging import side_by_side
       found = side_by_side.rows(left, right)  # of two loops.KernelLoop
       text = side_by_side.block("gcc tavik-ext", "gcc tavik-ext-avx", found)"""

import collections
import dataclasses
import difflib
import re
import textwrap

from ..reading import bounds
from ..reading.loops import KernelLoop, Loop
from ..reading.disassembly import Instruction

# The marks between the columns, as sdiff writes them.
SAME = " "
CHANGED = "|"
LEFT_ONLY = "<"
RIGHT_ONLY = ">"
MARKS_TEXT = (
    "Between the columns: | the same kind of instruction on other operands, or one that takes"
    " another's place; < only in the left loop; > only in the right; nothing: the same"
    " instruction. Branches are written from the loop's head (head+0x8), operands"
    " relative to the instruction pointer without their displacement."
)
RIP_DISPLACEMENT = re.compile(r"-?0x[0-9a-f]+(\(%rip\))")
# The facts under a listing are wrapped to this, or to the listing's width
# where that is wider.
FACTS_WIDTH = 44
# Up to this many instructions of each side that differ are named in full.
MOST_NAMED = 3


@dataclasses.dataclass(frozen=True)
class Row:
    left: str  # "" where the left loop has nothing in this row
    mark: str
    right: str


def code(insn: Instruction, head: int) -> str:
    """An instruction as two loops are compared: a branch within the loop by
    its distance from the head, an operand relative to the instruction
    pointer without its displacement."""
    text = RIP_DISPLACEMENT.sub(r"\1", insn.text)
    target = insn.target if insn.is_jump else None
    if target is not None and insn.operands:
        distance = target - head
        text = text.replace(insn.operands[0], "head" + (f"{distance:+#x}" if distance else ""))
    return text


def listing(loop: Loop) -> list[str]:
    """The loop's instructions as code() writes them."""
    return [code(insn, loop.start) for insn in loop.instructions]


def aligned(left: list[str], right: list[str]) -> list[Row]:
    """The rows of two listings: equal instructions side by side, and within
    a stretch that differs those of the same mnemonic side by side."""
    rows = []
    matcher = difflib.SequenceMatcher(None, left, right, autojunk=False)
    for tag, a0, a1, b0, b1 in matcher.get_opcodes():
        if tag == "equal":
            rows += [Row(text, SAME, text) for text in left[a0:a1]]
        else:
            rows += differing(left[a0:a1], right[b0:b1])
    return rows


def mnemonic(text: str) -> str:
    return text.split(" ", 1)[0]


def differing(left: list[str], right: list[str]) -> list[Row]:
    """A stretch in which no instruction is the same on both sides: paired by
    mnemonic where they allow it, else in order."""
    rows = []
    matcher = difflib.SequenceMatcher(
        None, [mnemonic(t) for t in left], [mnemonic(t) for t in right], autojunk=False
    )
    for tag, a0, a1, b0, b1 in matcher.get_opcodes():
        lefts, rights = left[a0:a1], right[b0:b1]
        for n in range(max(len(lefts), len(rights))):
            x = lefts[n] if n < len(lefts) else ""
            y = rights[n] if n < len(rights) else ""
            rows.append(Row(x, CHANGED if x and y else (LEFT_ONLY if x else RIGHT_ONLY), y))
    return rows


def facts(kernel: KernelLoop) -> list[str]:
    """A loop's elements per iteration, chains and limit, as they stand under
    its listing."""
    loop = kernel.chosen
    found = []
    if loop is not None:
        found.append(
            f"{loop.elements} element{'' if loop.elements == 1 else 's'} per iteration"
            if loop.elements
            else "elements per iteration unknown"
        )
    bound = kernel.bound if isinstance(kernel.bound, bounds.Bound) else None
    if bound is None:
        return found
    if bound.cycles_per_element is None:
        return found + [f"no limit: {bound.problem}"]
    chains = bounds.chain_words(bound.chains) if bound.chains else "no loop-carried chain"
    latency = (bound.latency_cycles or 0.0) >= (bound.throughput_cycles or 0.0)
    return found + [
        f"chains: {chains}",
        f"limit {bound.cycles_per_element:.3f} core cycles per element, set by "
        + (
            f"the chains ({bound.latency_cycles:.2f} cycles per iteration)"
            if latency
            else bound.words.split(", ")[0]
        ),
    ]


def wrapped(lines: list[str], width: int) -> list[str]:
    return [part for line in lines for part in textwrap.wrap(line, width) or [""]]


def rows(left: KernelLoop, right: KernelLoop) -> list[Row]:
    """The two loops' instructions aligned, a row without marks, then their
    facts side by side; a loop that was not found has no instructions."""
    ours = listing(left.chosen) if left.chosen else []
    theirs = listing(right.chosen) if right.chosen else []
    width = max([FACTS_WIDTH, *map(len, ours)])
    under = [wrapped(facts(kernel), width) for kernel in (left, right)]
    count = max(map(len, under))
    lefts, rights = (side + [""] * (count - len(side)) for side in under)
    return (
        aligned(ours, theirs)
        + [Row("", SAME, "")]
        + [Row(x, SAME, y) for x, y in zip(lefts, rights)]
    )


def block(left_title: str, right_title: str, found: list[Row]) -> list[str]:
    """The rows as a fenced block of markdown, under the two titles."""
    width = max(len(row.left) for row in [Row(left_title, SAME, ""), *found])
    lines = [f"{left_title.ljust(width)}   {right_title}"]
    lines += [f"{row.left.ljust(width)} {row.mark} {row.right}".rstrip() for row in found]
    return ["```", *lines, "```"]


def same(found: list[Row]) -> bool:
    """Whether the rows' instructions are all the same on both sides."""
    return all(row.mark == SAME for row in found)


def counted(names: "collections.Counter[str]") -> str:
    return ", ".join(
        f"`{name}`" + (f" ×{count}" if count > 1 else "") for name, count in names.most_common()
    )


def in_full(texts: list[str]) -> str:
    return ", ".join(f"`{' '.join(text.split())}`" for text in texts) or "nothing"


def differences(found: list[Row]) -> tuple[str, str]:
    """In words, the instructions of each side that the other has not: a
    few in full ("`cmovl %ecx,%eax`, `add $0x1,%ecx`"), more by the
    mnemonics that one side has more of ("`cmovl` ×4"); "nothing" for a
    side that has none, ("", "") where the two are the same."""
    lefts = [row.left for row in found if row.mark in (CHANGED, LEFT_ONLY)]
    rights = [row.right for row in found if row.mark in (CHANGED, RIGHT_ONLY)]
    if not lefts and not rights:
        return "", ""
    if len(lefts) <= MOST_NAMED and len(rights) <= MOST_NAMED:
        return in_full(lefts), in_full(rights)
    ours, theirs = (collections.Counter(map(mnemonic, side)) for side in (lefts, rights))
    if ours == theirs:
        operands = f"{len(lefts)} instructions on other operands"
        return operands, "the same instructions"
    return counted(ours - theirs) or "nothing", counted(theirs - ours) or "nothing"

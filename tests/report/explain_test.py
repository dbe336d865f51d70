"""usage: explain_test.py

The line that says why one loop measured faster or slower than another, on
fixed pairs of listings bounded by fixed probes: more lanes, a longer chain,
the same bytes at another placement, a difference that the limits do not
explain; the same from the loops as a results file keeps them, however
damaged; and every faster or slower of a rendered report carrying its
line."""

import copy
import hashlib
import json
import os
import re
import tempfile
import unittest

import generators_test
from render_test import GOLDEN
from fixed_report import CALIBRATION, CONTEXT, MACHINE, section, table_rows
from outcomes import PLANS, figures_outcome
from reporting.judging import aggregate, compare, explain
from reporting.reading import bounds, loops, disassembly, parse
from reporting.machine import probes
from reporting.writing import render
from reporting.writing import results_json
from reporting.results import loading, saving

EXPLAINED = explain.EXPLAINED
PROBES = probes.Probes(
    latency={
        "paddd": probes.Probe(2.0, 1.0),
        "vpaddd on 256- or 512-bit registers": probes.Probe(2.0, 1.0),
        "add": probes.Probe(1.0, 0.5),
        "dec": probes.Probe(1.0, 0.5),
        "inc": probes.Probe(1.0, 0.5),
    },
    throughput={
        "paddd": probes.Probe(0.25, 1.0),
        "vpaddd on 256- or 512-bit registers": probes.Probe(0.25, 1.0),
        "add": probes.Probe(0.25, 1.0),
        "dec": probes.Probe(0.25, 1.0),
        "inc": probes.Probe(0.25, 1.0),
        "mov": probes.Probe(0.25, 1.0),
        "call": probes.Probe(1.0, 1.0),
        probes.LOOP: probes.Probe(0.5, 0.2),
    },
)
# The sum and the index vector each a paddd chain of 2 cycles.
SSE = ["paddd  %xmm1,%xmm0", "paddd  %xmm2,%xmm1", "dec    %ecx"]
AVX = ["vpaddd %ymm1,%ymm0,%ymm0", "vpaddd %ymm2,%ymm1,%ymm1", "dec    %ecx"]
# A scalar sum: a chain of one add, or of two.
ONE_ADD = ["add    %eax,%edx", "dec    %ecx"]
TWO_ADDS = ["add    %eax,%edx", "add    %esi,%edx", "dec    %ecx"]


def kernel(at, texts, elements, lanes=None):
    """The KernelLoop of texts at address at, closed by a branch back, each
    instruction 3 bytes that stand for it, bounded by PROBES."""
    lines, address = [], at
    for text in [*texts, f"jne    {at:x} <f(int)+0x10>"]:
        # a branch back by its distance, the same wherever the loop lies
        raw = hashlib.sha1(text.split()[0].encode() if text.startswith("j") else text.encode())
        raw = raw.hexdigest()[:6]
        lines.append(f"    {address:x}:\t{raw}\t{text}")
        address += 3
    instructions = disassembly.parse_disassembly(lines)
    loop = loops.Loop(at, instructions[-1].address, instructions, elements=elements, lanes=lanes)
    found = loops.KernelLoop("f", at, chosen=loop)
    found.bound = bounds.bound(loop, elements, PROBES)
    return found


class Line(unittest.TestCase):
    def test_what_differs_and_what_it_does_to_the_limit(self):
        sse, avx = kernel(0x1000, SSE, 4, 4), kernel(0x2000, AVX, 8, 8)
        cases = [
            (
                "more lanes",
                sse,
                avx,
                (0.42, 0.19),
                "8 elements per iteration, 8 lanes (two vpaddd chains of 2.0 cycles: limit 0.250)"
                " against 4 elements per iteration, 4 lanes (two paddd chains of 2.0 cycles:"
                " limit 0.500); measured 0.19 against 0.42; the limits explain ×2.00 of ×2.21;"
                " ×1.11 unexplained",
            ),
            (
                "a longer chain",
                kernel(0x1000, ONE_ADD, 1),
                kernel(0x2000, TWO_ADDS, 1),
                (1.05, 2.10),
                "1 element per iteration (an add+add chain of 2.0 cycles: limit 2.000) against"
                " 1 element per iteration (a dec chain of 1.0 cycles and an add chain of 1.0"
                " cycles: limit 1.000); `add %esi,%edx` where the base has nothing; measured"
                " 2.10 against 1.05; the limits explain all of ×2.00",
            ),
            (
                "the same bytes at another placement",
                kernel(0x1000, SSE, 4, 4),
                kernel(0x103A, SSE, 4, 4),
                (0.60, 0.50),
                "the same loop bytes in both, 4 elements per iteration, 4 lanes, limit 0.500;"
                " what remains is placement: 12 bytes from byte 58 of its 64-byte line,"
                " crossing 16-, 32- and 64-byte boundaries, against 12 bytes from byte 0 of"
                " its 64-byte line, within one 16-byte block; measured 0.50 against 0.60",
            ),
            (
                "a difference the limits do not explain",
                kernel(0x1000, ["add    %eax,%edx", "inc    %esi"], 1),
                kernel(0x2000, ["add    %eax,%edx", "dec    %esi"], 1),
                (1.30, 1.00),
                "1 element per iteration (an add chain of 1.0 cycles and a dec chain of 1.0"
                " cycles: limit 1.000) against 1 element per iteration (an add chain of 1.0"
                " cycles and an inc chain of 1.0 cycles: limit 1.000); `dec %esi` where the base"
                " has `inc %esi`; measured 1.00 against 1.30; the limits are the same: ×1.30"
                " unexplained",
            ),
            (
                "other instructions, the same limit",
                kernel(0x1000, ["add    %eax,%edx", "mov    %eax,%esi"], 1),
                kernel(0x2000, ["add    %eax,%edx", "mov    %eax,%edi"], 1),
                (1.30, 1.00),
                "both 1 element per iteration (an add chain of 1.0 cycles: limit 1.000);"
                " `mov %eax,%edi` where the base has `mov %eax,%esi`; measured 1.00 against"
                " 1.30; the limits are the same: ×1.30 unexplained",
            ),
            (
                "limits that go the other way",
                avx,
                sse,
                (0.40, 0.32),
                "4 elements per iteration, 4 lanes (two paddd chains of 2.0 cycles: limit 0.500)"
                " against 8 elements per iteration, 8 lanes (two vpaddd chains of 2.0 cycles:"
                " limit 0.250); measured 0.32 against 0.40; the limits go the other way (×2.00):"
                " ×2.50 unexplained",
            ),
            (
                "one loop without a limit",
                kernel(0x1000, ["call   *%rax", "dec    %ecx"], 1),
                kernel(0x2000, ONE_ADD, 1),
                (3.0, 1.5),
                "1 element per iteration (a dec chain of 1.0 cycles and an add chain of 1.0"
                " cycles: limit 1.000) against 1 element per iteration (no limit: a call"
                " (\\`call   \\*%rax\\`), whose time no"
                " probe gives); `add %eax,%edx` where the base has `call *%rax`; measured 1.50"
                " against 3.00; without both limits, how much the loops explain is not known",
            ),
            (
                "a loop not found",
                loops.KernelLoop("f", problem="no function f(int) in tavik"),
                sse,
                (0.5, 0.6),
                "the base loop is not known (no function f(int) in tavik); measured 0.60"
                " against 0.50",
            ),
        ]
        for name, base, new, figures, expected in cases:
            with self.subTest(name):
                self.assertEqual(explain.why(base, new, figures), expected)

    def test_from_the_loops_a_results_file_keeps(self):
        sse, avx = kernel(0x1000, SSE, 4, 4), kernel(0x103A, AVX, 8, 8)

        def record(found):
            return saving.loop_json(results_json.loop("clang", "tavik-ext", found))

        def read(loop):
            """loop as loading reads it from a file that holds it alone."""
            document = {"schema_version": 2, "context": {}, "results": [], "loops": [loop]}
            return loading.from_json(json.loads(json.dumps(document))).loops[0]

        # What a file may hold and loading reads as unknown; a limit of 0,
        # which holds a loop to nothing; and, in what the line does not
        # use, what must not keep the file from being read.
        damaged = {
            **record(avx),
            "elements_per_iteration": "8",
            "limit": {**record(avx)["limit"], "cycles_per_element": 0.0},
            "placement": {"size": True},
            "code": ["x"],
            "address": "x",
            "same_code_as": "sum_abs",
            "loop_end": -1,
            "index_step": 4,
            "cycles_per_iteration": "2",
            "problem": 7,
        }
        cases = [
            (
                "two loops",
                record(sse),
                record(avx),
                "8 elements per iteration (two vpaddd chains of 2.0 cycles: limit 0.250) against"
                " 4 elements per iteration (two paddd chains of 2.0 cycles: limit 0.500); which"
                " instructions differ is not known: the results files keep no instructions;"
                " measured 0.19 against 0.42; the limits explain ×2.00 of ×2.21; ×1.11"
                " unexplained",
            ),
            (
                "the same bytes elsewhere",
                record(sse),
                record(kernel(0x103A, SSE, 4, 4)),
                "the same loop bytes in both, 4 elements per iteration, limit 0.500; what"
                " remains is placement: 12 bytes from byte 58 of its 64-byte line, crossing"
                " 16-, 32- and 64-byte boundaries, against 12 bytes from byte 0 of its 64-byte"
                " line, within one 16-byte block; measured 0.19 against 0.42",
            ),
            (
                "the same bytes in the same place",
                record(sse),
                record(kernel(0x1000, SSE, 4, 4)),
                "the same loop bytes at the same address in both, 4 elements per iteration,"
                " limit 0.500: neither the code nor where it lies explains it; measured 0.19"
                " against 0.42",
            ),
            (
                "damaged",
                record(sse),
                damaged,
                "elements per iteration unknown (no limit: no limit known) against 4 elements"
                " per iteration (two paddd chains of 2.0 cycles: limit 0.500); which"
                " instructions differ is not known: the results files keep no instructions;"
                " measured 0.19 against 0.42; without both limits, how much the loops explain"
                " is not known",
            ),
            (
                "missing",
                record(sse),
                None,
                "the new loop is not known (the results file names no such loop); measured"
                " 0.19 against 0.42",
            ),
        ]
        for name, base, new, expected in cases:
            with self.subTest(name):
                new = read(new) if new is not None else None
                self.assertEqual(explain.why_saved(read(base), new, (0.42, 0.19)), expected)


COUNTERS = [f"%r{n}d" for n in range(8, 16)] + ["%ecx", "%esi", "%edi", "%ebx"]


def named(found, name):
    found.kernel = name
    return found


def faster_report():
    """A report whose summary and code generators compared hold faster and
    slower verdicts: clang's tavik-ext-avx at half tavik-ext's clocks in
    some measurements and twice them in others, GCC 12 against 11 as in
    the generators' tests."""

    def runs(toolchain, deliverable, clocks_of):
        return [figures_outcome(toolchain, deliverable, run, clocks_of) for run in (1, 2, 3)]

    outcomes = runs("clang", "tavik-ext", lambda i, m: 0.8 + i / 100)
    outcomes += runs(
        "clang", "tavik-ext-avx", lambda i, m: (0.4 if m.group == "default" else 1.6) + i / 100
    )
    outcomes += generators_test.outcomes("gcc", False) + generators_test.outcomes("gcc-11", True)
    analysed = copy.deepcopy(generators_test.LOOPS)
    # GCC 11's slow loop bytes of their own, so that the noise floor does
    # not take it for the same code as its fast ones.
    slow = analysed[("gcc-11", generators_test.DELIVERABLE)]
    for index, found in enumerate(slow):
        if found.kernel == generators_test.SLOW_KERNEL:
            slow[index] = named(kernel(0x1628, TWO_ADDS, 1), found.kernel)
    # Each kernel's loop counts in a register of its own: loops of other
    # bytes, which the noise floor does not take for the same code.
    for deliverable, texts, lanes in (("tavik-ext", SSE, 4), ("tavik-ext-avx", AVX, 8)):
        analysed[("clang", deliverable)] = [
            named(
                kernel(
                    0x1000 + 0x100 * index, [*texts[:-1], f"dec    {COUNTERS[index]}"], lanes, lanes
                ),
                m.kernel,
            )
            for index, m in enumerate(PLANS.of[deliverable])
        ]
    return aggregate.Report(
        toolchains=["clang", "gcc", "gcc-11"],
        outcomes=outcomes,
        plans=PLANS,
        machine=MACHINE,
        calibration=CALIBRATION,
        loops=analysed,
        repeat=3,
        context=dict(CONTEXT),
    )


class Rendered(unittest.TestCase):
    def test_every_faster_and_slower_carries_its_line(self):
        with tempfile.TemporaryDirectory() as folder:
            render.write_report(folder, faster_report(), chart=False)
            with open(os.path.join(folder, "report.md")) as source:
                text = re.sub(r"\n  +", " ", source.read())
        lines = text.splitlines()
        explained = [line for line in lines if line.startswith("- ") and "; why: " in line]
        summary = table_rows(section(text, "## Summary", "##"))[1:]
        generators = table_rows(section(text, "### GCC"))[1:]
        # (the row, what its lines match, how many lines it needs)
        needs = [
            (
                row,
                rf"^- {row[0]} {row[2]} against {row[3].split(' (')[0]}, \S+ {re.escape(row[1])}: ",
                int(row[7].split(" of ")[1 if row[8] in EXPLAINED else 0]),
            )
            for row in summary
        ]
        needs += [
            (row, rf"^- {row[0]} {re.escape(row[1])} \(", 1)
            for row in generators
            if row[4].split()[0] in EXPLAINED
        ]
        self.assertTrue(any(count for _, _, count in needs), "no faster or slower to explain")
        for row, pattern, count in needs:
            with self.subTest(" | ".join(row)):
                keyed = [line for line in explained if re.match(pattern, line)]
                self.assertGreaterEqual(len(keyed), count)
        avx = next(line for line in explained if "tavik-ext-avx" in line and "faster" in line)
        self.assertIn("8 elements per iteration, 8 lanes (two vpaddd chains", avx)
        self.assertIn("(two paddd chains of 2.0 cycles: limit 0.500)", avx)
        self.assertIn("the limits explain all of ×2.00", avx)


class Compared(unittest.TestCase):
    def test_every_change_of_a_comparison_carries_its_line(self):
        with open(os.path.join(GOLDEN, "results.json")) as source:
            base = json.load(source)
        # the golden runs' noise floor of 99% and their sweep would hide any change
        base["noise"].update(percent=1.0, run_percent=1.0, placement_percent=1.0)
        base["placement_runs"] = []
        new = copy.deepcopy(base)
        for result in new["results"]:
            if result["deliverable"] == "tavik-ext":
                for key in ("clocks", "ns", "clocks_full", "core_cycles", "core_cycles_quartile"):
                    if result.get(key) is not None:
                        result[key] *= 3
        rows, facts = compare.compare(loading.from_json(base), loading.from_json(new))
        text = compare.compare_text(rows, facts, "base.json", "new.json")
        changed = [r for r in rows if r.verdict and r.verdict.word in EXPLAINED]
        self.assertTrue(changed, "nothing changed")
        for row in changed:
            with self.subTest(row.key):
                label = parse.short_label(row.key[2])
                found = [
                    line
                    for line in text.splitlines()
                    if line.startswith(f"- {label} {row.key[1]}: {row.verdict.word}; why: ")
                ]
                self.assertEqual(len(found), 1)
                self.assertIn(f" against {min(row.base):.2f}", found[0])


if __name__ == "__main__":
    unittest.main()

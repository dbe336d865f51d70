"""usage: limits_test.py

The loops' limits in the report, on the fixed results (fixed_report.py) with fixed
limits: each figure's cell holds limit, prediction, measurement and their
ratio; a figure below its limit by more than the calibration's spread plus
the largest spread of the probes that set the limit is marked and warned of,
with that tolerance named, one within it is not; loops.md has the "this core"
table and each loop's bound in words; results.json holds limits and probes;
the chart is given each bar's limit. A figure that lies below its limit
only by a clock that rose during its run's calls is not marked but said to
be the clock's. Then a limit set from the probes on a loop as the
machine-code reader finds it, one that takes more elements per iteration
than its index vector has lanes."""

import copy
import dataclasses
import json
import os
import tempfile
import unittest

from as_read import joined
from fixed_report import CALIBRATION, CONTEXT, KERNELS, MACHINE, OUTCOMES, TOOLCHAINS
from outcomes import PLANS, figures_outcome
from fixed_report import table_after
import argparse

from reporting.judging import aggregate, limits
from reporting.reading import bounds, index_step, loops, disassembly
from reporting.writing import chart
from reporting import measuring
from reporting.machine import calibrate, probes
from reporting.writing import render
from reporting.runs import run

HERE = os.path.dirname(os.path.abspath(__file__))

# Per kernel of gcc's tavik-ext: its limit, and the cell its measurement
# (the minimum clocks × 1.25) gets beside the prediction of 2.0 cycles per
# 4 elements.
LIMITS = {
    # 0.50 clocks = 0.625 cycles, above its limit.
    "sum_abs64": (0.5, "0.50 / 0.50 / 0.62 (1.25×)"),
    # 0.58 clocks = 0.725 cycles, 27.5% below: more than the spread of 1.6%.
    "sum_abs64_novector": (1.0, "1.00 / 0.50 / 0.72 (0.72×) !"),
    # 0.59 clocks = 0.7375 cycles, 1% below: within the spread.
    "sum_absx64_novector": (0.745, "0.74 / 0.50 / 0.74 (0.99×)"),
}
# The probe that sets each of those limits: with the calibration's spread a
# tolerance of 2.6%.
PADDD_LATENCY = bounds.SettingProbe(bounds.LATENCY, "paddd", 1.0)
LABELS = {
    "sum_abs64": "_abs64 Unroll: default",
    "sum_abs64_novector": "_abs64 Unroll(0) novector",
    "sum_absx64_novector": "absx64 Unroll(0) novector",
}
PROBES = probes.Probes(
    latency={"paddd": probes.Probe(2.0, 1.0), "add": probes.Probe(1.0, 0.5)},
    throughput={"paddd": probes.Probe(0.25, 1.0), probes.LOOP: probes.Probe(1.0, 0.2)},
    absent={"vpaddd": "the processor lacks AVX"},
    seconds=0.8,
    cpu=0,
)


def with_limits():
    kernels = copy.deepcopy(KERNELS)
    for kernel in kernels[("gcc", "tavik-ext")]:
        limit, _ = LIMITS.get(kernel.kernel, (None, ""))
        if limit is None:
            kernel.bound = bounds.Bound(problem="a call (`call abs`), whose time no probe gives")
        else:
            kernel.bound = bounds.Bound(
                limit,
                limit * 4,
                limit * 4,
                1.0,
                [],
                "two paddd chains of 2.0 cycles",
                set_by=[PADDD_LATENCY],
            )
    return kernels


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kernels = with_limits()
        report = aggregate.Report(
            toolchains=TOOLCHAINS,
            outcomes=OUTCOMES,
            plans=PLANS,
            machine=MACHINE,
            calibration=CALIBRATION,
            mcpu="znver3",
            loops=cls.kernels,
            repeat=3,
            probes=PROBES,
            context=CONTEXT,
        )
        cls.drawn = {}
        drawing = chart.draw
        chart.draw = lambda results, *paths: cls.drawn.update(limits=results.limits)
        cls.folder = tempfile.TemporaryDirectory()
        try:
            results = render.write_report(cls.folder.name, report).results
        finally:
            chart.draw = drawing
        cls.columns, cls.warnings = results.columns, results.warnings
        cls.files = {}
        for name in ("report.md", "loops.md", "results.json"):
            with open(os.path.join(cls.folder.name, name)) as source:
                cls.files[name] = joined(source.read()) if name.endswith(".md") else source.read()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_cells_and_the_mark_below_the_limit(self):
        text = self.files["report.md"].split("## The loops")[1]
        gcc = text[text.index("### gcc") :]
        rows = table_after(gcc, "| measurement")
        header = next(line for line in gcc.splitlines() if line.startswith("| measurement"))
        ext = [name.strip() for name in header.split("|")[1:-1]].index("tavik-ext")
        by_label = {row[0]: row for row in rows}
        for kernel, (_, expected) in LIMITS.items():
            with self.subTest(kernel):
                self.assertEqual(by_label[LABELS[kernel]][ext], expected)
        self.assertTrue(by_label["abs Unroll: default"][ext].startswith("? / "))

    def test_the_measured_report_warns_of_the_figure_below_its_limit(self):
        products = measuring.Products({}, {}, {}, {t: t for t in TOOLCHAINS}, PLANS)
        observed = measuring.Observed(MACHINE, {}, CALIBRATION, PROBES, [])
        report = measuring.assemble(
            argparse.Namespace(repeat=3, placements=0),
            products,
            run.Runs(OUTCOMES),
            observed,
            measuring.Loops(with_limits(), "znver3", []),
            [],
            run_calibrations={},
            spreads={},
            swept=[],
            context={},
        )
        found = aggregate.gather(report).warnings
        self.assertEqual([w for w in found if "that its loop allows" in w], self.warnings)
        self.assertEqual(len(self.warnings), 1)

    def test_one_warning_for_the_figure_below_its_limit(self):
        self.assertEqual(len(self.warnings), 1, self.warnings)
        self.assertTrue(
            self.warnings[0].startswith(
                "gcc tavik-ext _abs64 Unroll(0) novector: measured 0.725 core cycles per element,"
                " 27.5% below the 1.000 that its loop allows on this core (two paddd chains"
            ),
            self.warnings[0],
        )
        self.assertIn(
            "more than the tolerance of 2.60% (the calibration's spread of 1.60% plus the 1.00%"
            " spread of the probe that sets the limit, the latency of `paddd`): a measurement or"
            " calibration error",
            self.warnings[0],
        )
        self.assertIn(self.warnings[0], self.files["report.md"])

    def test_the_mark_within_the_probes_spread(self):
        # (the probes that set a limit of 1 cycle per element, the measured
        # figure, whether it is marked) with the calibration's spread of 1.6%:
        # the probes' spread widens the tolerance by its largest, not the sum.
        add_latency = bounds.SettingProbe(bounds.LATENCY, "add", 0.5)
        taken_branches = bounds.SettingProbe(bounds.THROUGHPUT, probes.LOOP, 3.0)
        cases = [
            ([], 0.98, True),
            ([PADDD_LATENCY], 0.98, False),
            ([PADDD_LATENCY], 0.97, True),
            ([PADDD_LATENCY, add_latency], 0.972, True),
            ([taken_branches], 0.96, False),
            ([taken_branches], 0.95, True),
        ]
        for set_by, measured, marked in cases:
            with self.subTest(set_by=set_by, measured=measured):
                kernel = loops.KernelLoop("sum_abs", 0x2400)
                kernel.bound = bounds.Bound(1.0, 1.0, 1.0, 0.5, [], "words", set_by=set_by)
                text = limits.cell(kernel, limits.Measured(measured, measured), CALIBRATION)
                self.assertEqual(text.endswith(f" {limits.BELOW_MARK}"), marked, text)

    def test_loops_md_has_this_core_and_each_bound(self):
        text = self.files["loops.md"]
        core = table_after(text[text.index("## This core") :], "| instruction")
        self.assertIn(["`paddd`", "2.00 ±1.0%", "4.00 ±1.0%"], core)
        self.assertIn(["the empty loop's taken branch", "–", "1.00 ±0.2%"], core)
        self.assertIn(["`vpaddd`", "not run", "the processor lacks AVX"], core)
        self.assertIn(
            "limit 0.500 core cycles per element: two paddd chains of 2.0 cycles (latency 2.00,"
            " throughput 1.00 cycles per iteration); measured ÷ limit 1.25",
            text,
        )
        self.assertIn("no limit: a call (`call abs`), whose time no probe gives", text)

    def test_this_core_says_which_way_the_branches_went(self):
        found = probes.Probes(
            throughput={
                "cmp+jcc": probes.Probe(0.5, 0.3),
                "add": probes.Probe(0.25, 0.1),
                probes.LOOP: probes.Probe(1.0, 0.2),
            }
        )
        core = table_after("\n".join(limits.core_section(found)), "| instruction")
        self.assertEqual(
            [row[0] for row in core],
            ["`cmp+jcc`, not taken", "`add`", "the empty loop's taken branch"],
        )

    def test_results_json_holds_limits_and_probes(self):
        document = json.loads(self.files["results.json"])
        limit = {
            r["kernel"]: r["limit"]
            for r in document["loops"]
            if (r["toolchain"], r["deliverable"]) == ("gcc", "tavik-ext")
        }
        self.assertEqual(limit["sum_abs64"]["cycles_per_element"], 0.5)
        self.assertEqual(limit["sum_abs64"]["bound"], "two paddd chains of 2.0 cycles")
        self.assertIsNone(limit["sum_abs"]["cycles_per_element"])
        self.assertEqual(
            document["probes"]["latency"]["paddd"], {"cycles": 2.0, "spread_percent": 1.0}
        )
        self.assertEqual(document["probes"]["absent"], {"vpaddd": "the processor lacks AVX"})
        try:
            import jsonschema
        except ImportError:
            self.skipTest("python3-jsonschema is not installed (scripts/deps test)")
        with open(
            os.path.join(HERE, "..", "..", "scripts", "reporting", "results", "results.schema.json")
        ) as f:
            jsonschema.validate(document, json.load(f))

    def test_the_chart_is_given_each_limit(self):
        self.assertEqual(
            self.drawn["limits"],
            {
                ("gcc", "tavik-ext", label + " " * (25 - len(label)) + ":"): limit
                for kernel, (limit, _) in LIMITS.items()
                for label in [LABELS[kernel]]
            },
        )


class ClockThatMoved(unittest.TestCase):
    """A run's clock can change during one measurement's calls while the
    calibrations just before and after them both catch the slower clock:
    its fast calls then come out in fewer cycles than the loop allows. The
    clocks timed elsewhere in the same run show that the core ran faster."""

    def test_below_the_limit_only_by_the_clock(self):
        measured, other = PLANS.of["tavik-ext"][:2]
        # (the core cycles per tick around the other measurement's calls, or
        # None for a run of the deliverable without records, with the Briefs
        # around the run; measured's figure at its own clock, whether it is
        # marked, the warning's words), with the calibration's spread of 1.6%
        error = "a measurement or calibration error"
        clock = "the core's clock changed during the calls"
        cases = [
            ((1.0, 1.0), 0.92, True, error),
            ((1.0, 1.1), 0.92, False, clock),
            ((1.1, 1.0), 0.985, False, ""),
            ((1.0, 1.1), 0.85, True, error),
            (None, 0.95, False, clock),
            (None, 0.90, True, error),
        ]
        for around_other, figure, marked, words in cases:
            with self.subTest(around_other=around_other, figure=figure):
                if around_other:
                    clocks_of = {measured.label: figure, other.label: 2.0}
                    outcome = figures_outcome(
                        "gcc", "tavik-ext", 1, lambda _, m: clocks_of.get(m.label, 2.0), 1.0
                    )
                    record = outcome.results[1].calls
                    before, after = around_other
                    outcome.results[1].calls = dataclasses.replace(
                        record, clock_before=before, clock_after=after
                    )
                    briefs = {}
                else:
                    # The run's Briefs at 1.0 and 1.1: its figures by their mean.
                    outcome = figures_outcome(
                        "gcc", "tavik-ext", 1, lambda _, m: figure / 1.05 if m == measured else 2.0
                    )
                    briefs = {
                        ("gcc", "tavik-ext", 1): (
                            calibrate.Brief(1.0, 2500.0),
                            calibrate.Brief(1.1, 2500.0),
                        )
                    }
                (column,) = aggregate.columns(
                    [outcome],
                    ["gcc"],
                    PLANS,
                    lambda o: aggregate.run_figures(briefs, CALIBRATION, o),
                )
                kernel = loops.KernelLoop(measured.kernel, 0x2400)
                kernel.bound = bounds.Bound(1.0, 1.0, 1.0, 0.5, [], "words")
                found = limits.measured_cycles(column, measured)
                self.assertAlmostEqual(found.cycles, figure, places=5)
                self.assertEqual(limits.below(found, kernel.bound, CALIBRATION), marked)
                self.assertEqual(
                    limits.cell(kernel, found, CALIBRATION).endswith(limits.BELOW_MARK), marked
                )
                warnings = limits.below_limit_warnings(
                    [column], {("gcc", "tavik-ext"): [kernel]}, CALIBRATION
                )
                self.assertEqual(len(warnings), 1 if words else 0, warnings)
                if words:
                    self.assertIn(words, warnings[0])
                    self.assertIn(f"{(1 - figure) * 100:.1f}% below", warnings[0])
                # Figures whose clock changed are named in one warning; errors one each.
                twice = limits.below_limit_warnings(
                    [column, column], {("gcc", "tavik-ext"): [kernel]}, CALIBRATION
                )
                self.assertEqual(len(twice), {error: 2, clock: 1, "": 0}[words], twice)
                if words == clock:
                    self.assertIn("during the calls of 2 figures", twice[0])
                self.assertEqual(
                    "the clock changed during the calls"
                    in "; ".join(limits.facts(kernel, found, CALIBRATION)),
                    words == clock,
                )


# Clang's sum_abs at -O3 for SSE2: two vector steps an iteration, 8 elements
# over 4 lanes, the index vector advancing by a broadcast 8.
CLANG_TWO_VECTOR_STEPS = [
    (0x2440, "b8 08 00 00 00", "mov    $0x8,%eax"),
    (0x2445, "66 0f 6e e0", "movd   %eax,%xmm4"),
    (0x2449, "66 0f 70 e4 00", "pshufd $0x0,%xmm4,%xmm4"),
    (0x244E, "b8 04 00 00 00", "mov    $0x4,%eax"),
    (0x2453, "66 0f 6e d8", "movd   %eax,%xmm3"),
    (0x2457, "66 0f 70 db 00", "pshufd $0x0,%xmm3,%xmm3"),
    (0x245C, "0f 1f 40 00", "nopl   0x0(%rax)"),
    (0x2460, "66 0f 6f e8", "movdqa %xmm0,%xmm5"),
    (0x2464, "66 0f fe eb", "paddd  %xmm3,%xmm5"),
    (0x2468, "66 0f 6f f0", "movdqa %xmm0,%xmm6"),
    (0x246C, "66 0f 72 e6 1f", "psrad  $0x1f,%xmm6"),
    (0x2471, "66 0f 6f f8", "movdqa %xmm0,%xmm7"),
    (0x2475, "66 0f ef fe", "pxor   %xmm6,%xmm7"),
    (0x2479, "66 0f fa fe", "psubd  %xmm6,%xmm7"),
    (0x247D, "66 0f fe cf", "paddd  %xmm7,%xmm1"),
    (0x2481, "66 0f 6f f5", "movdqa %xmm5,%xmm6"),
    (0x2485, "66 0f 72 e6 1f", "psrad  $0x1f,%xmm6"),
    (0x248A, "66 0f ef ee", "pxor   %xmm6,%xmm5"),
    (0x248E, "66 0f fa ee", "psubd  %xmm6,%xmm5"),
    (0x2492, "66 0f fe d5", "paddd  %xmm5,%xmm2"),
    (0x2496, "66 0f fe c4", "paddd  %xmm4,%xmm0"),
    (0x249A, "83 c0 f8", "add    $0xfffffff8,%eax"),
    (0x249D, "75 c1", "jne    2460 <sum_abs(int)+0x50>"),
]
EVERY_INSTRUCTION = ["movdqa", "paddd", "psrad", "pxor", "psubd", "add"]
ONE_CYCLE_EACH = probes.Probes(
    latency={name: probes.Probe(1.0, 1.0) for name in EVERY_INSTRUCTION},
    throughput={name: probes.Probe(0.5, 1.0) for name in EVERY_INSTRUCTION + [probes.LOOP]},
)


class Attach(unittest.TestCase):
    def test_the_limit_is_per_element_not_per_lane(self):
        instructions = disassembly.parse_disassembly(
            f"  {address:x}:\t{raw}\t{text}" for address, raw, text in CLANG_TWO_VECTOR_STEPS
        )
        (found,) = disassembly.innermost_loops(instructions)
        loop = loops.Loop(**vars(found))
        step = index_step.index_step(loop, index_step.Code(None, instructions))
        loop.elements, loop.lanes, loop.index_bits, loop.step_how = step
        self.assertEqual((loop.elements, loop.lanes), (8, 4), loop.step_how)
        kernel = loops.KernelLoop("sum_abs", 0x2400, loops=[loop], chosen=loop)
        limits.attach({("clang", "tavik-ext"): [kernel]}, ONE_CYCLE_EACH)
        found_limit = kernel.bound
        self.assertEqual(found_limit.problem, "")
        self.assertAlmostEqual(found_limit.cycles_per_element, found_limit.cycles_per_iteration / 8)
        self.assertIn("8 elements per iteration", found_limit.words)


if __name__ == "__main__":
    unittest.main()

"""usage: parse_test.py BIN_DIR TOOLCHAIN [RUNNER...]

The report's parser on the real output of this build's deliverables, run as
the report runs them, and on that output damaged the ways a run goes wrong:
figures where the output is good, a clear error naming the deliverable and
the line where it is not, and never figures from a failed run. RUNNER (for
example a Wine command) is put before each executable."""

import os
import re
import sys
import unittest

from reporting.reading import parse
from reporting.runs import run

GATED = ["tavik-ext-sse42", "tavik-ext-avx"]


def processor_vendor():
    with open("/proc/cpuinfo") as cpuinfo:
        return next(line.split(":")[1].strip() for line in cpuinfo if line.startswith("vendor_id"))


def lines_of(text):
    return text.split("\n")[:-1]


def text_of(lines):
    return "".join(line + "\n" for line in lines)


def executable(deliverable):
    return os.path.join(BIN_DIR, deliverable + run.suffix(TOOLCHAIN))


class RealOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outputs = {}
        for deliverable in parse.deliverables():
            path = executable(deliverable)
            finished = run.run_program([*RUNNER, path])
            cls.outputs[deliverable] = finished.status, finished.output

    def test_each_deliverable_gives_its_plan_or_the_gate_refusal(self):
        for deliverable, (status, output) in self.outputs.items():
            with self.subTest(deliverable=deliverable):
                outcome = parse.parse_run(PLANS, TOOLCHAIN, deliverable, 1, status, output)
                if deliverable in GATED and processor_vendor() != "GenuineIntel":
                    self.assertEqual(outcome.kind, parse.Kind.REFUSED, outcome.message)
                    self.assertTrue(outcome.message.startswith(parse.REFUSED))
                    self.assertEqual(outcome.results, [])
                    continue
                if outcome.kind == parse.Kind.REFUSED:
                    self.assertIn(deliverable, GATED)
                    continue
                self.assertEqual(outcome.kind, parse.Kind.FIGURES, outcome.message)
                plan = PLANS.of[deliverable]
                self.assertEqual(
                    [(r.label, r.function, r.group) for r in outcome.results],
                    [(m.label, m.function, m.group) for m in plan],
                )
                for result in outcome.results:
                    self.assertGreater(result.clocks, 0)
                    self.assertGreater(result.ns, 0)
                    # The figures are the ones printed, each in its own field.
                    self.assertIn(
                        f"{result.label} {result.clocks:4.2f} Clocks {result.ns:f} ns\n", output
                    )

    def test_damaged_output_is_rejected_with_the_line(self):
        status, output = self.outputs["tavik-ext"]
        self.assertEqual(status, 0)
        good = lines_of(output)
        start = good.index(parse.START_MESSAGE)
        first, last = start + 1, len(good) - 1

        def swapped(lines):
            lines = list(lines)
            lines[first + 4], lines[first + 5] = lines[first + 5], lines[first + 4]
            return lines

        def halved(lines, index):
            lines = list(lines)
            lines[index] = lines[index][: len(lines[index]) // 2]
            return lines

        cases = [
            (
                "last line cut off",
                0,
                output[:-12],
                rf"gcc tavik-ext: line {last + 1} is cut off \(no line end\)",
            ),
            (
                "a line cut in the middle",
                0,
                text_of(halved(good, first + 2)),
                rf"line {first + 3} is not a result line: '{re.escape(good[first + 2][:10])}",
            ),
            (
                "label out of plan order",
                0,
                text_of(swapped(good)),
                rf"line {first + 5} has the label 'absx64 Unroll\(0\)         :' where the plan has"
                r" '_abs64 Unroll\(0\)         :'",
            ),
            (
                "last result line missing",
                0,
                text_of(good[:-1]),
                r"the output ends after 11 of 12 result lines",
            ),
            (
                "a line after the last result",
                0,
                text_of(good + ["extra"]),
                rf"line {last + 2} follows the last result line: 'extra'",
            ),
            (
                "a figure that is not a number",
                0,
                text_of(good[:-1] + [good[-1].rsplit(" Clocks ", 1)[0] + " Clocks inf ns"]),
                rf"line {last + 1} is not a result line",
            ),
            ("no start message", 0, text_of(good[:start]), r"no line 'ok, Messung startet'"),
            (
                "crash during the run",
                -11,
                text_of(good[: first + 3]),
                r"gcc tavik-ext crashed \(SIGSEGV\)",
            ),
            ("another exit status", 3, output, r"gcc tavik-ext ended with exit status 3$"),
            (
                "status 1 without a gate",
                1,
                output,
                r"exit status 1, although it has no processor gate",
            ),
        ]
        for name, code, text, message in cases:
            with self.subTest(name):
                outcome = parse.parse_run(PLANS, "gcc", "tavik-ext", 1, code, text)
                self.assertEqual(outcome.kind, parse.Kind.FAILED)
                self.assertRegex(outcome.message, message)
                self.assertEqual(outcome.results, [])

    def test_call_records_are_read_strictly(self):
        """The output with a record after every result line, as a twin
        prints it, and damaged the ways a record can be."""
        status, output = self.outputs["tavik-ext"]
        good = lines_of(output)
        first = good.index(parse.START_MESSAGE) + 1

        def record(line, calls=3):
            fastest = round(float(line[27:].split()[0]) * parse.ELEMENTS)
            tsc = " ".join(str(fastest + 10 * i) for i in range(calls))
            qpc = " ".join(str(fastest // 3 + i) for i in range(calls))
            return f"calls: clock 1.250000 1.300000 tsc {tsc} qpc {qpc} frequency 1000000000"

        twin = good[:first] + [x for line in good[first:] for x in (line, record(line))]
        outcome = parse.parse_run(PLANS, "gcc", "tavik-ext", 1, 0, text_of(twin))
        self.assertEqual(outcome.kind, parse.Kind.FIGURES, outcome.message)
        calls = outcome.results[0].calls
        self.assertEqual(len(calls.tsc), 3)
        self.assertEqual(
            (calls.clock_before, calls.clock_after, calls.frequency), (1.25, 1.3, 10**9)
        )
        self.assertAlmostEqual(calls.moved_percent, 0.05 / 1.275 * 100)

        def replaced(index, text):
            lines = list(twin)
            lines[index] = text
            return lines

        rec = first + 1
        cases = [
            ("a field misnamed", replaced(rec, twin[rec].replace("qpc", "pqc")), "not of the form"),
            (
                "more tsc than qpc",
                replaced(rec, twin[rec].replace(" qpc ", " 7 qpc ")),
                "not of the",
            ),
            ("too many calls", replaced(rec, record(twin[first], 101)), "1 to 100 calls"),
            ("a tick not whole", replaced(rec, twin[rec].replace(" qpc ", ".5 qpc ")), "ticks"),
            ("a clock of 0", replaced(rec, twin[rec].replace("1.250000", "0")), "clock before"),
            ("frequency not whole", replaced(rec, twin[rec] + ".5"), "frequency"),
            ("a line too long", replaced(rec, twin[rec] + " " * 9000), "more than 8191"),
            ("another line's record", replaced(rec, twin[rec + 4]), "are not the"),
            (
                "a record missing",
                twin[: rec + 2] + twin[rec + 3 :],
                f"line {first + 3} has no call",
            ),
            ("the first missing", twin[:rec] + twin[rec + 1 :], "out of place"),
            ("the last missing", twin[:-1], "its last result line has no call record"),
            ("two records", twin[: rec + 1] + twin[rec:], "out of place"),
        ]
        for name, lines, message in cases:
            with self.subTest(name):
                outcome = parse.parse_run(PLANS, "gcc", "tavik-ext", 1, 0, text_of(lines))
                self.assertEqual(outcome.kind, parse.Kind.FAILED)
                self.assertIn(message, outcome.message)
                self.assertEqual(len(outcome.message.splitlines()), 1)

    def test_refusal_in_any_language_is_the_gate_s(self):
        refusal = [
            "",
            "Schwerer Fehler: dieses Programm laeuft hier nicht.",
            "Bitte AVX pruefen.",
            "",
        ]
        outcome = parse.parse_run(PLANS, "gcc", "tavik-ext-avx", 1, 1, text_of(refusal))
        self.assertEqual(outcome.kind, parse.Kind.REFUSED)
        self.assertIn("Bitte AVX pruefen.", outcome.message)

    def test_only_a_gated_deliverable_is_refused(self):
        refusal = text_of(
            ["", "Fatal Error: This program was not built to run in your system.", "AVX.", ""]
        )
        for deliverable in parse.deliverables():
            with self.subTest(deliverable):
                outcome = parse.parse_run(PLANS, "gcc", deliverable, 1, 1, refusal)
                if deliverable in GATED:
                    self.assertEqual(outcome.kind, parse.Kind.REFUSED)
                else:
                    self.assertEqual(outcome.kind, parse.Kind.FAILED)
                    self.assertIn(
                        "exit status 1, although it has no processor gate", outcome.message
                    )
        outcome = parse.parse_run(
            PLANS, "gcc", "tavik-ext-avx", 1, 1, text_of(["Fatal Error", "more", "lines"])
        )
        self.assertEqual(outcome.kind, parse.Kind.FAILED)
        self.assertIn("exit status 1 without the processor gate's refusal", outcome.message)

    def test_a_real_crash_is_reported_as_such(self):
        if RUNNER:
            self.skipTest("under a runner the signal would end the runner, not the deliverable")
        path = executable("tavik-ext")
        # An interval timer outlives exec, so the deliverable itself is ended
        # by the alarm, during its warm-up.
        alarm = [
            sys.executable,
            "-c",
            "import os, signal, sys; signal.setitimer(signal.ITIMER_REAL, 0.3);"
            " os.execv(sys.argv[1], sys.argv[1:])",
        ]
        outcome = run.run_deliverable(PLANS, TOOLCHAIN, "tavik-ext", 1, path, alarm)
        self.assertEqual(outcome.kind, parse.Kind.FAILED)
        self.assertIn("tavik-ext crashed (SIGALRM)", outcome.message)
        self.assertEqual(outcome.results, [])


if __name__ == "__main__":
    BIN_DIR, TOOLCHAIN = sys.argv[1:3]
    RUNNER = sys.argv[3:]
    PLANS = parse.build_products(os.path.dirname(BIN_DIR)).plans
    unittest.main(argv=sys.argv[:1])

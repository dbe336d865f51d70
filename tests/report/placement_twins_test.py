"""usage: placement_twins_test.py BUILD_DIR TOOLCHAIN

The placement twins of this build (build/<toolchain>/measure/, made by the
target `placements`) against the executables they are linked like (the
deliverable, or a gated deliverable's measurement twin): every
function of the measured code, from the first to the last of the kernels,
`measure` and `run_benchmark`, lies exactly OFFSET bytes further on and holds
the same instructions, byte for byte, except where an instruction refers to
something outside the measured code (the runtime library, the data), which
must still be the same thing; and each kernel's innermost loop lies OFFSET
bytes further into its 64-byte line. The measured code is also the
deliverable's own, addresses aside."""

import os
import re
import sys
import unittest

from reporting.reading import disassembly, parse

# A reference objdump writes after an address: "<abs@plt>", "<n+0x4>".
REFERENCE = re.compile(r"<([^>+]*)(\+0x[0-9a-f]+)?>")


def measured_functions(program, plan):
    """(name, start, end) of every function from the lowest to the highest of
    the plan's kernels, measure and run_benchmark."""
    names = [m.kernel for m in plan] + ["measure", "run_benchmark"]
    starts = [start for name in names for start, _ in program.functions[name]]
    low, high = min(starts), max(starts)
    return sorted(
        (name, start, end)
        for name, ranges in program.functions.items()
        for start, end in ranges
        if low <= start <= high
    )


# A twin's link sends the driver's binding call to the twin's wrapper, which
# moves the binding for --cpu, and its call of measure to the twin's harness:
# the two calls that reach another symbol.
WRAPPED = {
    "the binding": re.compile(
        r"__wrap__Z24set_thread_affinity_mask[a-z]|set_thread_affinity_mask\(.*\)"
    ),
    "measure": re.compile(r"__wrap__Z7measurePF[a-z]iEPKc|measure\(.*\)"),
}


def reference(insn):
    """The symbol an instruction refers to by address (a branch target or a
    rip-relative operand), as objdump names it; each wrapped call's as one."""
    found = REFERENCE.search(insn.comment) or REFERENCE.search(" ".join(insn.operands))
    if not found:
        return None
    return next((name for name, call in WRAPPED.items() if call.fullmatch(found[1])), found[1])


def differences(original, moved, offset):
    """Why the instructions moved are not those of original, each offset
    bytes further on: other bytes are allowed only in an instruction that
    refers to something by address, and it must be the same thing."""
    faults = []
    if len(original) != len(moved):
        return [f"{len(moved)} instructions, not {len(original)}"]
    for before, after in zip(original, moved):
        where = f"{before.listing()} / {after.listing()}"
        if after.address != before.address + offset:
            faults.append(f"moved by {after.address - before.address}: {where}")
        elif reference(before) != reference(after):
            faults.append(f"refers to another symbol: {where}")
        elif after.raw != before.raw and (
            reference(before) is None or after.mnemonic != before.mnemonic
        ):
            faults.append(f"other bytes: {where}")
    return faults


class PlacementTwins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = parse.build_products(BUILD_DIR)
        cls.build = build
        executables, measurement_twins = build.executables, build.twins
        cls.deliverables = {d: disassembly.load(path) for d, path in executables.items()}
        # A gated deliverable's placement twins are linked like its twin.
        cls.entries = dict(cls.deliverables)
        cls.entries.update(
            {d: disassembly.load(twin.file) for d, twin in measurement_twins.items()}
        )

    def twin(self, deliverable, offset):
        path = self.build.placements[deliverable].get(offset, "")
        self.assertTrue(os.path.isfile(path), f"{path} is not built (target placements)")
        return disassembly.load(path)

    def test_the_measured_code_moves_by_the_offset_unchanged(self):
        for deliverable, entry in self.entries.items():
            functions = measured_functions(entry, PLANS.of[deliverable])
            for offset in PLANS.offsets:
                twin = self.twin(deliverable, offset)
                with self.subTest(deliverable=deliverable, offset=offset):
                    for name, start, end in functions:
                        self.assertIn((start + offset, end + offset), twin.functions[name], name)
                        faults = differences(
                            disassembly.instructions_within(entry, start, end),
                            disassembly.instructions_within(twin, start + offset, end + offset),
                            offset,
                        )
                        self.assertEqual(faults, [], name)

    def test_the_measured_code_is_the_deliverable_s(self):
        for deliverable, entry in self.entries.items():
            original = self.deliverables[deliverable]
            twin = self.twin(deliverable, PLANS.offsets[-1])
            for name, start, end in measured_functions(original, PLANS.of[deliverable]):
                ((moved_start, moved_end),) = twin.functions[name]
                with self.subTest(deliverable=deliverable, function=name):
                    self.assertEqual(moved_end - moved_start, end - start)
                    self.assertEqual(
                        differences(
                            disassembly.instructions_within(original, start, end),
                            disassembly.instructions_within(twin, moved_start, moved_end),
                            moved_start - start,
                        ),
                        [],
                    )

    def test_each_kernel_loop_lies_offset_further_into_its_line(self):
        for deliverable, entry in self.entries.items():
            for offset in PLANS.offsets[1:]:
                twin = self.twin(deliverable, offset)
                for measurement in PLANS.of[deliverable]:
                    before = disassembly.innermost_loops(
                        disassembly.function(entry, measurement.kernel)
                    )
                    after = disassembly.innermost_loops(
                        disassembly.function(twin, measurement.kernel)
                    )
                    with self.subTest(
                        deliverable=deliverable, offset=offset, kernel=measurement.kernel
                    ):
                        self.assertTrue(before)
                        self.assertEqual(
                            [(loop.placement.line_offset + offset) % 64 for loop in before],
                            [loop.placement.line_offset for loop in after],
                        )
                        self.assertEqual(
                            [loop.placement.size for loop in before],
                            [loop.placement.size for loop in after],
                        )


if __name__ == "__main__":
    BUILD_DIR, TOOLCHAIN = sys.argv[1:3]
    PLANS = parse.build_products(BUILD_DIR).plans
    unittest.main(argv=sys.argv[:1])

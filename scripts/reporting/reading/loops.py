"""The innermost loops of the kernels in an executable, with llvm-mca's
predicted throughput.

Elements per iteration are the loop's index step (index_step). Of several
innermost loops (a main loop and its remainder) the one that runs the bulk
of the elements is predicted: a vector loop before a scalar one, then the one
with the largest step. Predicted cycles per element = llvm-mca's total cycles
/ iterations of the loop body, divided by the elements per iteration."""

import dataclasses
import hashlib

from . import bounds, disassembly, mca
from .index_step import Code, index_step, is_vector_loop


@dataclasses.dataclass
class Loop(disassembly.Loop):
    elements: int | None = None
    # Lanes of the index that the step advances; 1 in a scalar loop.
    lanes: int | None = None
    index_bits: int | None = None
    step_how: str = ""


@dataclasses.dataclass
class KernelLoop:
    kernel: str
    address: int | None = None
    same_code_as: list[str] = dataclasses.field(default_factory=list)
    loops: list[Loop] = dataclasses.field(default_factory=list)
    chosen: Loop | None = None
    cycles_per_iteration: float | None = None
    problem: str = ""
    bound: bounds.Bound | None = None  # the loop's limit on this core

    @property
    def cycles_per_element(self) -> float | None:
        if self.cycles_per_iteration is None or not self.chosen or not self.chosen.elements:
            return None
        return self.cycles_per_iteration / self.chosen.elements


def code_digest(loop: disassembly.Loop) -> str | None:
    """Which bytes the loop is: two runs of the same loop bytes at the same
    address measure the same thing. None where its bytes are not known."""
    if not loop.instructions:
        return None
    return hashlib.sha1(b"".join(i.raw for i in loop.instructions)).hexdigest()


def analyse(executable: str, kernels: list[str], cpu: str | None) -> list[KernelLoop]:
    """KernelLoop for each kernel name, in the given order."""
    try:
        program = disassembly.load(executable)
    except disassembly.ReadError as error:
        return [KernelLoop(kernel, problem=str(error)) for kernel in kernels]
    predictions = {}
    analysed = []
    for kernel in kernels:
        result = KernelLoop(kernel)
        analysed.append(result)
        try:
            instructions = disassembly.function(program, kernel)
        except LookupError:
            result.problem = f"no function {kernel}(int) in {executable}"
            continue
        result.address = instructions[0].address if instructions else None
        result.same_code_as = disassembly.folded_names(program, kernel)
        code = Code(program, instructions)
        for found in disassembly.innermost_loops(instructions):
            result.loops.append(Loop(**vars(found)))
        if not result.loops:
            result.problem = "no loop in the function"
            continue
        for loop in result.loops:
            loop.elements, loop.lanes, loop.index_bits, loop.step_how = index_step(loop, code)
        chosen = result.chosen = max(
            result.loops, key=lambda loop: (is_vector_loop(loop), loop.elements or 0)
        )
        if result.address not in predictions:
            predictions[result.address] = mca.predict(chosen, cpu)
        result.cycles_per_iteration, problem = predictions[result.address]
        result.problem = problem or ("" if chosen.elements else chosen.step_how)
    return analysed

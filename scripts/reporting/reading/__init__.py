"""Reading programs and their output, each read bounded and distrusted: a
deliverable's lines and the build's plans (parse), numbers and files, the
machine code of an executable (disassembly), the kernels' innermost loops
with their index step and llvm-mca's prediction, and each loop's limit on
this core (bounds)."""

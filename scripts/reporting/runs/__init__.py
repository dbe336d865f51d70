"""Running the programs: the toolchains' table, one run of a deliverable or a
tool with its time limit and its output bounded, the measurement twins that
measure in a gated deliverable's place, and the placement sweep that runs
each deliverable again with its measured code moved."""

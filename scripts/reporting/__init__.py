"""The comparison report of scripts/run and scripts/report: running the
deliverables, reading their output and machine code, calibrating, comparing
and writing the report's files. Importing a module reads nothing."""

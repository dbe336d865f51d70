"""Measuring the machine the figures are taken on: the brief calibrations of
core cycles per counter tick around each run, the probes of the core's
instructions, what matters for measuring on a CPU and how to fix it (check),
the run's context, the CPU 0 lock each run takes its turn on (lock), and
which CPU each run was bound to and ran on (binding)."""

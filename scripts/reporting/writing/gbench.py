"""results.gbench.json: the report's figures in Google Benchmark's JSON
shape, which its compare tool (compare.py of Debian's libbenchmark-tools)
and the continuous-benchmark services read."""

import json
import os

from ..machine import binding
from ..reading import parse
from ..judging.aggregate import Results

FILE = "results.gbench.json"
# The harness keeps the best of this many timed calls of a kernel.
TRIALS = 100


def benchmark_name(toolchain: str, deliverable: str, label: str) -> str:
    return f"{toolchain}/{deliverable}/{parse.short_label(label)}"


def context(results: Results) -> dict:
    report = results.report
    found_context = report.context
    check = report.machine_check
    mhz = report.calibration.tsc_mhz
    found = {
        "date": found_context.get("date"),
        "host_name": found_context.get("host"),
        "executable": "scripts/run",
        "num_cpus": (check.cpus if check else None) or os.cpu_count(),
        "library_build_type": "release",
        "commit": found_context.get("commit"),
    }
    if mhz:
        # The counter's rate: the clocks of the figures tick at it.
        found["mhz_per_cpu"] = round(mhz)
    governor = report.machine.governor
    if governor:
        found["cpu_scaling_enabled"] = governor != "performance"
    return {key: value for key, value in found.items() if value is not None}


def document(results: Results) -> dict:
    """One entry per call that a twin recorded, each a repetition, in
    microseconds per call by the performance counter (as real and CPU time,
    the thread doing nothing else while it is timed); where a deliverable
    measured itself, one per run: its best call."""
    report = results.report
    entries = []
    families: dict[str, int] = {}
    for outcome in report.outcomes:
        if outcome.kind != parse.Kind.FIGURES:
            continue
        for result in outcome.results:
            name = benchmark_name(result.toolchain, result.deliverable, result.label)
            family = families.setdefault(name, len(families))
            calls = result.calls
            times = (
                [ticks / calls.frequency * 1e6 for ticks in calls.qpc]
                if calls
                else [result.ns * parse.ELEMENTS / 1000]
            )
            label = "; ".join(filter(None, [result.gate, binding.run_label(outcome)]))
            for index, microseconds in enumerate(times):
                entry = {
                    "name": name,
                    "family_index": family,
                    "per_family_instance_index": 0,
                    "run_name": name,
                    "run_type": "iteration",
                    "repetitions": report.repeat * len(times),
                    "repetition_index": (result.run - 1) * len(times) + index,
                    "threads": 1,
                    "iterations": 1 if calls else TRIALS,
                    "real_time": microseconds,
                    "cpu_time": microseconds,
                    "time_unit": "us",
                    "clocks_per_element": (
                        calls.tsc[index] / parse.ELEMENTS if calls else result.clocks
                    ),
                }
                if label:
                    entry["label"] = label
                entries.append(entry)
    return {"context": context(results), "benchmarks": entries}


def write(path: str, results: Results) -> None:
    with open(path, "w") as target:
        json.dump(document(results), target, indent=1)

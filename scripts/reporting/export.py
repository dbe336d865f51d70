"""The report's figures for the tools that performance engineers already use:
results.gbench.json in Google Benchmark's JSON shape, which its compare tool
(compare.py of Debian's libbenchmark-tools) and the continuous-benchmark
services read, and results.csv, a row per figure of every run, the placement
sweep's included, each with where and when it was measured."""

import csv
import json
import os

from . import cpus, parse

GBENCH_FILE = "results.gbench.json"
# The harness keeps the best of this many timed calls of a kernel.
TRIALS = 100
CSV_FIELDS = [
    "toolchain",
    "deliverable",
    "run",
    "label",
    "function",
    "group",
    "kernel",
    "clocks",
    "ns",
    "gate",
    "offset",
    "cpu",
    "host",
    "date",
    "commit",
    "core_cycles",
]


def benchmark_name(toolchain, deliverable, label):
    return f"{toolchain}/{deliverable}/{parse.short_label(label)}"


def gbench_context(report):
    context = report.context
    check = context.get("machine_check") or {}
    mhz = report.calibration.tsc_mhz
    found = {
        "date": context.get("date"),
        "host_name": context.get("host"),
        "executable": "scripts/run",
        "num_cpus": check.get("cpus") or os.cpu_count(),
        "library_build_type": "release",
        "commit": context.get("commit"),
    }
    if mhz:
        # The counter's rate: the clocks of the figures tick at it.
        found["mhz_per_cpu"] = round(mhz)
    governor = report.machine.governor
    if governor:
        found["cpu_scaling_enabled"] = governor != "performance"
    return {key: value for key, value in found.items() if value is not None}


def gbench_document(report):
    """One entry per run and measurement that gave a figure: the best of the
    harness's trials, in nanoseconds per element (as real and CPU time, the
    thread doing nothing else while it is timed)."""
    entries, families = [], {}
    for outcome in report.outcomes:
        for result in outcome.results:
            name = benchmark_name(result.toolchain, result.deliverable, result.label)
            family = families.setdefault(name, len(families))
            entry = {
                "name": name,
                "family_index": family,
                "per_family_instance_index": 0,
                "run_name": name,
                "run_type": "iteration",
                "repetitions": report.repeat,
                "repetition_index": result.run - 1,
                "threads": 1,
                "iterations": TRIALS,
                "real_time": result.ns,
                "cpu_time": result.ns,
                "time_unit": "ns",
                "clocks_per_element": result.clocks,
            }
            label = "; ".join(filter(None, [result.gate, cpus.run_label(outcome)]))
            if label:
                entry["label"] = label
            entries.append(entry)
    return {"context": gbench_context(report), "benchmarks": entries}


def write_gbench(path, report):
    with open(path, "w") as target:
        json.dump(gbench_document(report), target, indent=1)


def decimal(value, digits):
    """A figure with a fixed number of decimals, as the deliverable printed
    it: never the binary fraction's tail (1.1911779999999998)."""
    return "" if value is None else f"{value:.{digits}f}"


def csv_rows(report):
    context = report.context
    where = {
        "host": context.get("host") or "",
        "date": context.get("date") or "",
        "commit": context.get("commit") or "",
    }
    ratio = report.calibration.ratio
    runs = [("", o) for o in report.outcomes] + list(report.placement_runs)
    for offset, outcome in runs:
        used = cpus.ran_on(outcome)
        for result in outcome.results:
            yield {
                "toolchain": result.toolchain,
                "deliverable": result.deliverable,
                "run": result.run,
                "label": result.label,
                "function": result.function,
                "group": result.group,
                "kernel": result.kernel,
                "clocks": decimal(result.clocks, 2),
                "ns": decimal(result.ns, 6),
                "gate": result.gate,
                "offset": offset,
                "cpu": "" if used is None else used,
                **where,
                "core_cycles": decimal(result.clocks * ratio if ratio else None, 4),
            }


def write_csv(path, report):
    with open(path, "w", newline="") as target:
        writer = csv.DictWriter(target, fieldnames=CSV_FIELDS)
        writer.writeheader()
        writer.writerows(csv_rows(report))

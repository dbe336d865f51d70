"""The results model written as results.json holds it, by to_json; read back
by loading.from_json."""

import json
from dataclasses import asdict
from typing import Any

from ..judging import verdicts
from ..machine import check, probes
from .records import (
    SCHEMA_VERSION,
    Aggregate,
    FigureRange,
    Loop,
    LoopLimit,
    Measured,
    PlacementRange,
    ProbedCore,
    Results,
    Run,
    SweepRun,
)


def measured_json(measured: Measured) -> dict[str, Any]:
    return {
        **asdict(measured.result),
        "clocks_full": measured.clocks_full,
        "core_cycles": measured.core_cycles,
        "core_cycles_quartile": measured.quartile,
        "call_spread_percent": measured.call_spread,
    }


def noise_json(floor: verdicts.NoiseFloor) -> dict[str, Any]:
    return {
        "percent": floor.percent,
        "quantile": verdicts.FLOOR_QUANTILE,
        "pairs": floor.pairs,
        "pair": [{"cell": name, "figure": value} for name, value in floor.pair],
        "placement_percent": floor.placement_percent,
        "run_percent": floor.run_percent,
        "run_quantile": verdicts.RUN_FLOOR_QUANTILE,
        "run_cells": floor.run_cells,
    }


def sweep_json(run: SweepRun) -> dict[str, Any]:
    return {
        "toolchain": run.toolchain,
        "deliverable": run.deliverable,
        "offset": run.offset,
        "run": run.run,
        "outcome": run.outcome,
        "message": run.message,
        "results": [
            {
                "label": r.label,
                "kernel": r.kernel,
                "clocks": r.clocks,
                "ns": r.ns,
                "core_cycles_quartile": r.quartile,
                "call_spread_percent": r.call_spread,
            }
            for r in run.results
        ],
    }


def limit_json(limit: LoopLimit | None) -> dict[str, Any] | None:
    if limit is None:
        return None
    return {
        "cycles_per_element": limit.cycles_per_element,
        "cycles_per_iteration": limit.cycles_per_iteration,
        "latency_cycles": limit.latency_cycles,
        "throughput_cycles": limit.throughput_cycles,
        "bound": limit.bound,
        "problem": limit.problem,
    }


def loop_json(loop: Loop) -> dict[str, Any]:
    return {
        "toolchain": loop.toolchain,
        "deliverable": loop.deliverable,
        "kernel": loop.kernel,
        "address": loop.address,
        "same_code_as": list(loop.same_code_as),
        "loop_start": loop.start,
        "loop_end": loop.end,
        "elements_per_iteration": loop.elements,
        "index_step": loop.index_step,
        "code": loop.code,
        "placement": asdict(loop.placement) if loop.placement else None,
        "cycles_per_iteration": loop.cycles_per_iteration,
        "cycles_per_element": loop.cycles_per_element,
        "problem": loop.problem,
        "limit": limit_json(loop.limit),
    }


def range_json(found: FigureRange | None) -> dict[str, float] | None:
    if found is None:
        return None
    return {
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "spread_percent": found.spread_percent,
    }


def placement_json(found: PlacementRange | None) -> dict[str, Any] | None:
    if found is None:
        return None
    return {
        "today": found.today,
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "runs": found.runs,
        "by_offset": {str(offset): value for offset, value in found.by_offset.items()},
    }


def aggregate_json(found: Aggregate) -> dict[str, Any]:
    states = found.states
    return {
        "toolchain": found.toolchain,
        "deliverable": found.deliverable,
        "label": found.label,
        "kernel": found.kernel,
        "runs": found.runs,
        "clocks": range_json(found.clocks),
        "ns": range_json(found.ns),
        "clocks_full": range_json(found.clocks_full),
        "core_cycles": range_json(found.core_cycles),
        "core_cycles_min": found.core_cycles_min,
        "core_cycles_quartile": range_json(found.core_cycles_quartile),
        "call_spread_percent": found.call_spread,
        "flagged": found.flagged,
        "states": (
            {"low": list(states.low), "high": list(states.high), "text": states.text}
            if states
            else None
        ),
        "placement": placement_json(found.placement),
    }


def run_json(found: Run) -> dict[str, Any]:
    calibration = found.calibration
    return {
        "toolchain": found.toolchain,
        "deliverable": found.deliverable,
        "run": found.run,
        "outcome": found.outcome,
        "message": found.message,
        "gate": found.gate,
        "seconds": found.seconds,
        "bound_to_cpu0": found.bound_to_cpu0,
        "cpus": list(found.cpus) if found.cpus is not None else None,
        "nice": found.nice,
        "cpu_asked": found.cpu_asked,
        "ran_on": found.ran_on,
        "calibration": (
            {
                "before": asdict(calibration.before) if calibration.before else None,
                "after": asdict(calibration.after) if calibration.after else None,
                "moved_percent": calibration.moved_percent,
                "clock_moved": calibration.clock_moved,
            }
            if calibration
            else None
        ),
    }


def probes_json(found: ProbedCore | None) -> dict[str, Any] | None:
    if found is None:
        return None

    def figures(of: dict[str, probes.Probe]) -> dict[str, dict[str, float]]:
        return {
            name: {"cycles": f.cycles, "spread_percent": f.spread_percent} for name, f in of.items()
        }

    return {
        "latency": figures(found.latency),
        "throughput": figures(found.throughput),
        "absent": found.absent,
        "seconds": found.seconds,
        "problem": found.problem,
    }


def machine_check_json(found: check.MachineCheck) -> dict[str, Any]:
    return {"cpu": found.cpu, "cpus": found.cpus, "items": [asdict(item) for item in found.items]}


def context_json(results: Results) -> dict[str, Any]:
    """The context as a run writes it, the machine check just after the CPU
    it checked."""
    if results.machine_check is None:
        return results.context
    entries = list(results.context.items())
    keys = [key for key, _ in entries]
    at = keys.index("cpu") + 1 if "cpu" in keys else len(keys)
    checked = ("machine_check", machine_check_json(results.machine_check))
    return dict(entries[:at] + [checked] + entries[at:])


def to_json(results: Results) -> dict[str, Any]:
    return {
        "schema_version": SCHEMA_VERSION,
        "context": context_json(results),
        "runs": [run_json(r) for r in results.runs],
        "results": [measured_json(m) for m in results.measured],
        "aggregates": [aggregate_json(a) for a in results.aggregates],
        "noise": noise_json(results.noise) if results.noise else None,
        "placement_runs": [sweep_json(run) for run in results.sweep],
        "loops": [loop_json(loop) for loop in results.loops],
        "probes": probes_json(results.probes),
    }


def write(path: str, results: Results) -> None:
    with open(path, "w") as target:
        json.dump(to_json(results), target, indent=1)

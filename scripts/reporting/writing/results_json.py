"""results.json: the run's context, every run and result, the aggregates
of each measurement, the noise floor, the placement sweep's runs, the loops
with their limits and the probes of the core; see results.schema.json."""

import dataclasses

from . import results as results_model
from ..machine import binding, probes
from ..judging import limits, verdicts
from ..reading import parse
from ..runs import placement, run
from ..judging.aggregate import Column, Figure, Results, full_figures
from ..machine.calibrate import Brief
from ..reading.loops import KernelLoop, code_digest
from .results import Measured, Swept, SweepRun

FILE = "results.json"


def brief_record(brief: Brief | None) -> dict | None:
    return dataclasses.asdict(brief) if brief else None


def run_calibration_record(results: Results, outcome: parse.Outcome) -> dict | None:
    """A run's calibrations for results.json; None where it had none."""
    report = results.report
    briefs = report.run_calibrations.get((outcome.toolchain, outcome.deliverable, outcome.run))
    if not briefs:
        return None
    percent = report.run_figures(outcome).moved_percent
    return {
        "before": brief_record(briefs[0]),
        "after": brief_record(briefs[1]),
        "moved_percent": percent,
        "clock_moved": outcome in [moved.outcome for moved in results.moved],
    }


def loop_record(toolchain: str, deliverable: str, kernel: KernelLoop) -> dict:
    loop = kernel.chosen
    return {
        "toolchain": toolchain,
        "deliverable": deliverable,
        "kernel": kernel.kernel,
        "address": kernel.address,
        "same_code_as": kernel.same_code_as,
        "loop_start": loop.start if loop else None,
        "loop_end": loop.end if loop else None,
        "elements_per_iteration": loop.elements if loop else None,
        "index_step": loop.step_how if loop else "",
        "code": code_digest(loop) if loop else None,
        "placement": dataclasses.asdict(loop.placement) if loop and loop.placement else None,
        "cycles_per_iteration": kernel.cycles_per_iteration,
        "cycles_per_element": kernel.cycles_per_element,
        "problem": kernel.problem,
        "limit": limits.record(kernel),
    }


def spread_record(found: Figure) -> dict:
    return {
        "min": found.minimum,
        "median": found.median,
        "max": found.maximum,
        "spread_percent": found.spread_percent,
    }


def aggregate_records(
    all_columns: list[Column], placements: dict[parse.Cell, placement.Spread]
) -> list[dict]:
    records = []
    for column in all_columns:
        full, cycles, quartiles = column.full, column.cycles, column.quartiles
        for measurement in column.plan:
            clocks = column.clocks.get(measurement.label)
            if not clocks:
                continue
            ns = column.ns[measurement.label]
            states = verdicts.states(column.full_runs[measurement.label])
            records.append(
                {
                    "toolchain": column.toolchain,
                    "deliverable": column.deliverable,
                    "label": measurement.label,
                    "kernel": measurement.kernel,
                    "runs": clocks.runs,
                    "clocks": {
                        "min": clocks.minimum,
                        "median": clocks.median,
                        "max": clocks.maximum,
                        "spread_percent": clocks.spread_percent,
                    },
                    "ns": {
                        "min": ns.minimum,
                        "median": ns.median,
                        "max": ns.maximum,
                        "spread_percent": ns.spread_percent,
                    },
                    "clocks_full": spread_record(full[measurement.label]),
                    "core_cycles": (spread_record(cycles[measurement.label]) if cycles else None),
                    "core_cycles_min": cycles[measurement.label].minimum if cycles else None,
                    "core_cycles_quartile": (
                        spread_record(quartiles[measurement.label]) if quartiles else None
                    ),
                    "call_spread_percent": column.call_spread(measurement.label),
                    "flagged": full[measurement.label].flagged,
                    "states": (
                        {"low": states.low, "high": states.high, "text": states.text()}
                        if states
                        else None
                    ),
                    "placement": placement.record(placements.get(column.cell(measurement.label))),
                }
            )
    return records


def conditions_record(found: run.Conditions | None) -> dict:
    return {
        "bound_to_cpu0": found.bound and found.asked == 0 if found else None,
        "cpus": found.cpus if found else None,
        "nice": found.nice if found else None,
        "cpu_asked": found.asked if found else None,
    }


def measured(outcome: parse.Outcome, results: Results) -> list[Measured]:
    return [
        Measured(r, full.clocks, full.cycles, full.quartile, full.call_spread)
        for r, full in zip(outcome.results, full_figures(outcome, results.report.run_figures))
    ]


def sweep_run(offset: int, outcome: parse.Outcome, results: Results) -> SweepRun:
    """One run of the sweep, its figures unrounded."""
    return SweepRun(
        outcome.toolchain,
        outcome.deliverable,
        offset,
        outcome.run,
        outcome.kind.value,
        outcome.message,
        tuple(
            Swept(
                m.result.label,
                m.result.kernel,
                m.result.clocks,
                m.result.ns,
                m.quartile if m.call_spread is not None else None,
                m.call_spread,
            )
            for m in measured(outcome, results)
        ),
    )


def model(results: Results) -> results_model.Results:
    report = results.report
    return results_model.Results(
        context={
            **report.context,
            "repeat": report.repeat,
            "notes": results.notes,
            "warnings": results.warnings,
            "mcpu": report.mcpu,
            "machine": dataclasses.asdict(report.machine),
            "calibration": dataclasses.asdict(report.calibration),
        },
        runs=[
            {
                "toolchain": o.toolchain,
                "deliverable": o.deliverable,
                "run": o.run,
                "outcome": o.kind.value,
                "message": o.message,
                "gate": o.gate,
                "seconds": o.seconds,
                **conditions_record(o.conditions),
                "ran_on": binding.ran_on(o),
                "calibration": run_calibration_record(results, o),
            }
            for o in report.outcomes
        ],
        measured=[m for o in report.outcomes for m in measured(o, results)],
        aggregates=aggregate_records(results.columns, report.placements),
        noise=results.floor,
        sweep=[sweep_run(offset, o, results) for offset, o in report.placement_runs],
        loops=[
            results_model.Loop(
                toolchain,
                deliverable,
                kernel.kernel,
                kernel.chosen.start if kernel.chosen else None,
                code_digest(kernel.chosen) if kernel.chosen else None,
                loop_record(toolchain, deliverable, kernel),
            )
            for (toolchain, deliverable), kernels in report.loops.items()
            for kernel in kernels
        ],
        probes=probes.record(report.probes) if report.probes else None,
    )


def document(results: Results) -> dict:
    return results_model.to_json(model(results))


def write(path: str, results: Results) -> None:
    results_model.write(path, model(results))

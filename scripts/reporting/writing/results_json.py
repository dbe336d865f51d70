"""results.json: the run's context, every run and result, the aggregates
of each measurement, the noise floor, the placement sweep's runs, the loops
with their limits and the probes of the core, each turned from what the
report found into the results model's records (results/records.py), which
results/saving.py writes; see results/results.schema.json."""

import dataclasses

from ..machine import binding, probes
from ..judging import verdicts
from ..reading import bounds, parse
from ..runs import placement
from ..judging.aggregate import Column, Figure, Results, full_figures
from ..reading.loops import KernelLoop, code_digest
from ..results import records, saving
from ..results.records import Aggregate, FigureRange, Measured, Run, RunCalibration, Swept, SweepRun

FILE = "results.json"


def run_calibration(results: Results, outcome: parse.Outcome) -> RunCalibration | None:
    """A run's calibrations; None where it had none."""
    report = results.report
    briefs = report.run_calibrations.get((outcome.toolchain, outcome.deliverable, outcome.run))
    if not briefs:
        return None
    return RunCalibration(
        briefs[0],
        briefs[1],
        report.run_figures(outcome).moved_percent,
        outcome in [moved.outcome for moved in results.moved],
    )


def run_of(outcome: parse.Outcome, results: Results) -> Run:
    found = outcome.conditions
    return Run(
        outcome.toolchain,
        outcome.deliverable,
        outcome.run,
        outcome.kind.value,
        outcome.message,
        outcome.gate,
        outcome.seconds,
        found.bound and found.asked == 0 if found else None,
        tuple(found.cpus) if found else None,
        found.nice if found else None,
        found.asked if found else None,
        binding.ran_on(outcome),
        run_calibration(results, outcome),
    )


def limit_of(bound: bounds.Bound | None) -> records.LoopLimit | None:
    if bound is None:
        return None
    return records.LoopLimit(
        bound.cycles_per_element,
        bound.cycles_per_iteration,
        bound.latency_cycles,
        bound.throughput_cycles,
        bound.words,
        bound.problem,
    )


def loop(toolchain: str, deliverable: str, kernel: KernelLoop) -> records.Loop:
    chosen = kernel.chosen
    return records.Loop(
        toolchain=toolchain,
        deliverable=deliverable,
        kernel=kernel.kernel,
        address=kernel.address,
        same_code_as=tuple(kernel.same_code_as),
        start=chosen.start if chosen else None,
        end=chosen.end if chosen else None,
        elements=chosen.elements if chosen else None,
        index_step=chosen.step_how if chosen else "",
        code=code_digest(chosen) if chosen else None,
        placement=chosen.placement if chosen else None,
        cycles_per_iteration=kernel.cycles_per_iteration,
        cycles_per_element=kernel.cycles_per_element,
        problem=kernel.problem,
        limit=limit_of(kernel.bound),
    )


def figure_range(found: Figure) -> FigureRange:
    return FigureRange(found.minimum, found.median, found.maximum, found.spread_percent)


def placement_range(spread: placement.Spread | None) -> records.PlacementRange | None:
    if spread is None:
        return None
    return records.PlacementRange(
        spread.today,
        spread.minimum,
        spread.median,
        spread.maximum,
        spread.runs,
        dict(spread.by_offset),
    )


def aggregates(
    all_columns: list[Column], placements: dict[parse.Cell, placement.Spread]
) -> list[Aggregate]:
    found = []
    for column in all_columns:
        full, cycles, quartiles = column.full, column.cycles, column.quartiles
        for measurement in column.plan:
            label = measurement.label
            clocks = column.clocks.get(label)
            if not clocks:
                continue
            states = verdicts.states(column.full_runs[label])
            found.append(
                Aggregate(
                    column.toolchain,
                    column.deliverable,
                    label,
                    measurement.kernel,
                    clocks.runs,
                    figure_range(clocks),
                    figure_range(column.ns[label]),
                    figure_range(full[label]),
                    figure_range(cycles[label]) if cycles else None,
                    cycles[label].minimum if cycles else None,
                    figure_range(quartiles[label]) if quartiles else None,
                    column.call_spread(label),
                    full[label].flagged,
                    (
                        records.RunStates(tuple(states.low), tuple(states.high), states.text())
                        if states
                        else None
                    ),
                    placement_range(placements.get(column.cell(label))),
                )
            )
    return found


def probed_core(found: probes.Probes) -> records.ProbedCore:
    return records.ProbedCore(
        dict(found.latency),
        dict(found.throughput),
        dict(found.absent),
        found.seconds,
        found.problem,
    )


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


def model(results: Results) -> records.Results:
    report = results.report
    return records.Results(
        context={
            **report.context,
            "repeat": report.repeat,
            "notes": results.notes,
            "warnings": results.warnings,
            "mcpu": report.mcpu,
            "machine": dataclasses.asdict(report.machine),
            "calibration": dataclasses.asdict(report.calibration),
        },
        runs=[run_of(o, results) for o in report.outcomes],
        measured=[m for o in report.outcomes for m in measured(o, results)],
        aggregates=aggregates(results.columns, report.placements),
        noise=results.floor,
        sweep=[sweep_run(offset, o, results) for offset, o in report.placement_runs],
        loops=[
            loop(toolchain, deliverable, kernel)
            for (toolchain, deliverable), kernels in report.loops.items()
            for kernel in kernels
        ],
        probes=probed_core(report.probes) if report.probes else None,
        machine_check=report.machine_check,
    )


def document(results: Results) -> dict:
    return saving.to_json(model(results))


def write(path: str, results: Results) -> None:
    saving.write(path, model(results))

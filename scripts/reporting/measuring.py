"""What the run and report commands measure, step by step: the builds (run
only), the machine and its calibration, the runs of every deliverable
round-robin through their twins with a brief calibration beside each, each
deliverable itself once, the placement sweep, and
the kernels' loops; together, the Report to write. Each step returns what it
found and the notes it has for the report; an interruption ends the steps
with what was measured kept."""

import argparse
import dataclasses
import functools
import os
from collections.abc import Callable

from .judging import aggregate, limits
from . import building
from .machine import calibrate, context, binding, check
from .reading import loops, mca
from .reading import parse
from .runs import placement, run, toolchains as toolchain_table, twins
from .machine import probes
from .console import indented, say
from .errors import USAGE, ReportError, Stopped
from .writing.folder import Folder
from .options import ROOT

# What reading one executable's loops and asking llvm-mca takes, for the
# time left.
LOOP_SECONDS = 1.0
STOPPING = (KeyboardInterrupt, Stopped)

# Each twin's executable and refusal status by toolchain and the deliverable it measures.
TwinPaths = dict[str, dict[str, tuple[str, int | None]]]


@dataclasses.dataclass
class Builds:
    built: list[str]
    failures: int = 0
    notes: list[str] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Observed:
    """The machine, as the report sees it before any run."""

    machine: calibrate.Machine
    checked: check.MachineCheck
    calibration: calibrate.Calibration
    core: probes.Probes
    notes: list[str]


@dataclasses.dataclass(frozen=True)
class Products:
    """Each toolchain's executables by deliverable, its twins and its
    placement twins by deliverable and offset; the one set of plans of
    them all."""

    executables: dict[str, dict[str, str]]
    twins: TwinPaths
    placements: dict[str, dict[str, dict[int, str]]]
    roots: dict[str, str]
    plans: parse.Plans


@dataclasses.dataclass
class Sweep:
    swept: list[placement.SweptRun] = dataclasses.field(default_factory=list)
    failures: int = 0
    notes: list[str] = dataclasses.field(default_factory=list)
    stop: BaseException | None = None


@dataclasses.dataclass
class Loops:
    analysed: dict
    mcpu: str | None
    notes: list[str]
    stop: BaseException | None = None


def build_of(build_dir: str) -> parse.Build | None:
    """The Build as its product table gives it; without a table, which the
    build writes, None."""
    if not os.path.lexists(os.path.join(build_dir, parse.PRODUCT_TABLE)):
        return None
    return parse.build_products(build_dir)


def calibration_program(builds: str, name: str = "calibrate") -> str | None:
    for toolchain in toolchain_table.names():
        if run.runner(toolchain):
            continue
        path = os.path.join(builds, toolchain, "bin", name)
        # Nothing outside the build folder is run, this program neither.
        if os.path.lexists(path) and not run.outside(path, os.path.join(builds, toolchain)):
            return path
    return None


def build_chosen(options: argparse.Namespace, out: Folder, toolchains: list[str]) -> Builds:
    """The run command builds each toolchain; the report command measures
    what is built."""
    if options.command != "run":
        return Builds(list(toolchains))
    builds = Builds([])
    every = len(options.deliverables) == len(parse.deliverables())
    for toolchain in toolchains:
        log = f"build-{toolchain}.log"
        say(
            f"building {toolchain}: "
            + ("the six deliverables" if every else ", ".join(options.deliverables))
            + f"; its log: {os.path.join(out.path, log)}"
        )
        problem = building.build(
            toolchain,
            options.deliverables,
            options.jobs,
            out.file(log),
            options.placements > 0 or options.every_offset,
        )
        if problem:
            builds.failures += 1
            builds.notes.append(f"{toolchain} not built: {problem} (see {log})")
            indented(f"failed: {problem}")
        else:
            builds.built.append(toolchain)
    return builds


def observe(options: argparse.Namespace) -> Observed:
    checked_cpu = options.cpu or 0
    say(f"machine: reading /proc/cpuinfo, sampling CPU {checked_cpu}'s load for a second")
    machine = calibrate.observe_machine(checked_cpu, on_wait=indented)
    say(f"machine check for CPU {checked_cpu}: sampling its interrupts for a second")
    checked = check.machine_check(checked_cpu)
    say(f"calibrating core cycles per counter tick on CPU {checked_cpu}")
    calibration = calibrate.run_calibration(
        calibration_program(options.builds), on_wait=indented, cpu=options.cpu
    )
    indented(
        calibration.problem
        or f"{calibration.ratio:.4f} core cycles per tick (spread"
        f" {calibration.spread_percent:.2f}%), counter {calibration.tsc_mhz:.2f} MHz"
    )
    say(f"probing the core on CPU {checked_cpu}: latency and throughput of the loops' instructions")
    core = probes.run_probes(
        calibration_program(options.builds, probes.PROGRAM), on_wait=indented, cpu=options.cpu
    )
    indented(
        core.problem
        or f"{len(core.latency)} latencies and {len(core.throughput)} throughputs in"
        f" {core.seconds:.1f} s"
        + (f"; {len(core.absent)} not run, absent from the processor" if core.absent else "")
    )
    notes = [f"no limits of the loops: {core.problem}"] if core.problem else []
    if core.damaged:
        notes.append(
            f"the probes' output is damaged: {len(core.damaged)} line"
            f"{'s' if len(core.damaged) > 1 else ''} cannot be read, the first: {core.damaged[0]}"
        )
        indented(notes[-1])
    return Observed(machine, checked, calibration, core, notes)


def read_products(builds: str, built: list[str]) -> Products:
    """Each build's products; without its table each executable is the
    missing table, and there are no twins."""
    # Read once, before any run: a table that changes later cannot cost the measurements.
    roots = {t: os.path.join(builds, t) for t in built}
    found = {t: build_of(roots[t]) for t in built}
    table = {t: os.path.join(roots[t], parse.PRODUCT_TABLE) for t in built}
    return Products(
        executables={
            t: b.executables if b else {d: table[t] for d in parse.deliverables()}
            for t, b in found.items()
        },
        twins={
            t: {name: (twin.file, twin.refusal_status) for name, twin in b.twins.items()}
            if b
            else {}
            for t, b in found.items()
        },
        placements={t: b.placements if b else {} for t, b in found.items()},
        roots=roots,
        plans=parse.same_plans([b.plans for b in found.values() if b]),
    )


def settle_placements(options: argparse.Namespace, plans: parse.Plans) -> None:
    """--thorough sweeps every offset that the builds' tables list, and
    --placements K asks for no more than they list."""
    offered = plans.offsets
    if options.every_offset:
        options.placements = len(offered)
    if offered and options.placements > len(offered):
        raise ReportError(
            f"--placements takes 1 to {len(offered)}, not {options.placements} (see --help)",
            USAGE,
        )


def twin_path(products: Products, toolchain: str, deliverable: str) -> str:
    """The twin that measures in the deliverable's place, as the build's table
    names it."""
    twin = products.twins[toolchain].get(deliverable)
    if twin is None:
        raise ReportError(
            f"--cpu: the product table of {toolchain} names no twin of {deliverable}:"
            f" configure it again (cmake --preset {toolchain})"
        )
    return twin[0]


def measuring_twin(
    options: argparse.Namespace, products: Products, toolchain: str, deliverable: str
) -> str | None:
    """The twin that measures the deliverable, which records every call: with
    --cpu the one the build's table must name, otherwise the one it names
    where it is built; None where the deliverable measures itself."""
    if options.cpu is not None:
        return twin_path(products, toolchain, deliverable)
    twin = products.twins[toolchain].get(deliverable)
    return twin[0] if twin and os.path.lexists(twin[0]) else None


def jobs_of(options: argparse.Namespace, built: list[str], products: Products) -> list[run.Job]:
    """What measures each deliverable: its twin, or the deliverable itself."""
    return [
        run.Job(
            toolchain,
            deliverable,
            measuring_twin(options, products, toolchain, deliverable)
            or products.executables[toolchain][deliverable],
            tuple(run.runner(toolchain)),
        )
        for toolchain in built
        for deliverable in options.deliverables
    ]


def measure_jobs(
    options: argparse.Namespace,
    jobs: list[run.Job],
    products: Products,
    later: Callable[[float], float],
) -> tuple[run.Runs, dict]:
    """The runs of the jobs, and the brief calibrations around each run by
    (toolchain, deliverable, run). Each run lies between two brief
    calibrations, the one after it serving as the next one's before. Where
    a twin measures, the deliverable itself runs just after the twin's first
    run, and what it gives (figures, the gate's refusal, a failure) holds
    for every run of the twin."""
    program = calibration_program(options.builds)
    briefs = [calibrate.run_brief(program, on_wait=indented, cpu=options.cpu)] if program else []
    run_calibrations: dict = {}
    checks: dict[tuple[str, str], parse.Outcome] = {}

    def check_itself(toolchain: str, deliverable: str) -> parse.Outcome:
        path = products.executables[toolchain][deliverable]
        say(f"    checking the deliverable itself: {os.path.basename(path)}")
        found = run.run_deliverable(
            products.plans,
            toolchain,
            deliverable,
            1,
            path,
            run.runner(toolchain),
            timeout=options.timeout,
            root=products.roots.get(toolchain),
            on_wait=indented,
        )
        if found.kind != parse.Kind.FIGURES:
            indented(found.message)
        return found

    def settle(outcome: parse.Outcome) -> parse.Outcome:
        key = (outcome.toolchain, outcome.deliverable)
        twin = products.twins[outcome.toolchain].get(outcome.deliverable)
        if twin and measuring_twin(options, products, *key):
            binding.twin_refusal(outcome, twin[1])
            if key not in checks:
                checks[key] = check_itself(*key)
            outcome = twins.checked(outcome, checks[key])
        elif twin and outcome.kind == parse.Kind.REFUSED:
            name = os.path.basename(twin[0]).removesuffix(run.suffix(outcome.toolchain))
            outcome.message += (
                f"; its measurement twin is not built (cmake --build --preset {outcome.toolchain}"
                f" --target {name})"
            )
        if briefs:
            briefs.append(calibrate.run_brief(program, on_wait=indented, cpu=options.cpu))
            run_calibrations[(*key, outcome.run)] = (briefs[-2], briefs[-1])
        return outcome

    runs = run.run_all(
        jobs,
        options.repeat,
        say,
        running(options, products),
        settle=settle,
        later=later,
    )
    return runs, run_calibrations


def running(options: argparse.Namespace, products: Products) -> run.Running:
    return run.Running(
        plans=products.plans, timeout=options.timeout, roots=products.roots, cpu=options.cpu
    )


def sweep_jobs(
    options: argparse.Namespace, products: Products, outcomes: list[parse.Outcome]
) -> tuple[list[run.Job], list[str]]:
    """The placement twins of every deliverable that gave figures, and the
    notes on those not built."""
    measured = {(o.toolchain, o.deliverable) for o in outcomes if o.kind == parse.Kind.FIGURES}
    found, notes = [], []
    for toolchain in products.roots:
        wanted = placement.jobs(
            products.placements[toolchain],
            products.plans.offsets,
            toolchain,
            [d for d in options.deliverables if (toolchain, d) in measured],
            options.placements,
            run.runner(toolchain),
        )
        missing = [job for job in wanted if not os.path.lexists(job.path)]
        if missing:
            notes.append(
                f"placement sweep: {len(missing)} placement twins of {toolchain} are not built"
                f" (cmake --build --preset {toolchain} --target placements): the sweep leaves"
                f" {', '.join(sorted({job.deliverable for job in missing}))} out"
            )
        found += [job for job in wanted if job not in missing]
    return found, notes


def sweep(
    options: argparse.Namespace,
    products: Products,
    outcomes: list[parse.Outcome],
    loops_seconds: float = 0.0,
) -> Sweep:
    """Runs the placement twins of every deliverable that gave figures."""
    jobs, notes = sweep_jobs(options, products, outcomes)
    done = Sweep(notes=notes)
    try:
        say(
            f"placement sweep: {len(jobs)} twins × {options.repeat} run"
            + ("s" if options.repeat > 1 else "")
        )
    except STOPPING as reason:
        done.stop = reason
    else:
        runs = run.run_all(
            jobs,
            options.repeat,
            say,
            running(options, products),
            later=lambda mean: loops_seconds,
        )
        turns = run.round_robin(jobs, options.repeat)
        done.swept = [
            placement.SweptRun(offset, outcome)
            for turn, outcome in zip(turns, runs.outcomes)
            if (offset := turn.job.offset) is not None
        ]
        done.stop = runs.stop
    if done.stop:
        done.notes.append(
            f"interrupted in the runs of the measurement and placement twins"
            f" ({str(done.stop) or 'by a signal'}): the others are missing"
        )
        return done
    failed = [o for _, o in done.swept if o.kind != parse.Kind.FIGURES]
    done.failures = len(failed)
    done.notes += [f"placement sweep: {message}" for message in sorted({o.message for o in failed})]
    return done


def read_loops(jobs: list[run.Job], runs: run.Runs, products: Products, stopped: bool) -> Loops:
    """The innermost loops of each executable that ran, with llvm-mca's
    predictions where it is installed."""
    found = Loops({}, None, [])
    try:
        if not stopped:
            say("reading the kernels' loops and asking llvm-mca")
        found.mcpu = mca.host_cpu()
        if found.mcpu is None:
            found.notes.append(
                f"no predictions: {mca.MCA} is not installed (apt-get install llvm-19)"
            )
        for job in jobs:
            key = (job.toolchain, job.deliverable)
            ran = [o for o in runs.outcomes if (o.toolchain, o.deliverable) == key]
            path = job.path
            if any(o.gate == twins.GATE for o in ran):
                path = products.twins[job.toolchain][job.deliverable][0]
            # Only files that ran as deliverables are read: objdump would block
            # on a pipe, and has nothing to say about a damaged file.
            if ran and all(o.kind != parse.Kind.FAILED for o in ran) and not stopped:
                found.analysed[key] = loops.analyse(
                    path, [m.kernel for m in products.plans.of[job.deliverable]], found.mcpu
                )
    except STOPPING as reason:
        found.stop = reason
        found.notes.append(
            f"interrupted while the loops were read ({str(reason) or 'by a signal'}):"
            " the loops of the rest are missing"
        )
    return found


def measure(
    options: argparse.Namespace, out: Folder, toolchains: list[str], notes: list[str]
) -> tuple[aggregate.Report, int, BaseException | None]:
    """The Report of the chosen runs after notes (the toolchains skipped),
    how many failures it holds, and what stopped it early, or None."""
    builds = build_chosen(options, out, toolchains)
    built = builds.built
    products = read_products(options.builds, built)
    settle_placements(options, products.plans)
    observed = observe(options)
    notes = notes + builds.notes + observed.notes
    if options.cpu is not None:
        notes.append(binding.measured_on(options.cpu))
    jobs = jobs_of(options, built, products)
    sweep_runs = len(options.deliverables) * len(built) * options.placements * options.repeat

    def later(mean: float) -> float:
        return sweep_runs * mean + LOOP_SECONDS * len(jobs)

    runs, run_calibrations = measure_jobs(options, jobs, products, later)
    stop = runs.stop
    if stop:
        notes.append(
            f"interrupted after {len(runs.outcomes)} of {len(jobs) * options.repeat} runs"
            f" ({str(stop) or 'by a signal'}): the others are missing"
        )
    swept = Sweep()
    if not stop and options.placements:
        swept = sweep(options, products, runs.outcomes, LOOP_SECONDS * len(jobs))
        stop = swept.stop
    notes += swept.notes
    found = read_loops(jobs, runs, products, stop is not None)
    stop = stop or found.stop
    notes += found.notes
    limits.attach(found.analysed, observed.core)
    # The sweep's figures at full precision, as the Report gives them
    figures = functools.partial(aggregate.run_figures, run_calibrations, observed.calibration)
    report = assemble(
        options,
        products,
        runs,
        observed,
        found,
        notes + ([] if options.placements else [placement.UNSWEPT]),
        run_calibrations=run_calibrations,
        spreads=(
            placement.spreads(
                runs.outcomes,
                swept.swept,
                clocks_of=lambda o: [
                    aggregate.swept_figure(f) for f in aggregate.full_figures(o, figures)
                ],
            )
            if options.placements
            else {}
        ),
        swept=swept.swept,
        context={
            **context.gather(ROOT, built),
            "cpu": options.cpu,
        },
    )
    failures = builds.failures + swept.failures
    failures += int(observed.calibration.damaged) + int(bool(observed.core.damaged))
    failures += sum(1 for o in runs.outcomes if o.kind == parse.Kind.FAILED)
    return report, failures, stop


def assemble(
    options: argparse.Namespace,
    products: Products,
    runs: run.Runs,
    observed: Observed,
    found: Loops,
    notes: list[str],
    *,
    run_calibrations: dict[aggregate.RunKey, tuple[calibrate.Brief, calibrate.Brief]],
    spreads: dict[parse.Cell, placement.Spread],
    swept: list[placement.SweptRun],
    context: dict,
) -> aggregate.Report:
    """The Report of what was measured, its loops with their limits; the
    warnings of its figures are those that aggregate.gather draws from it."""
    return aggregate.Report(
        toolchains=list(products.roots),
        outcomes=runs.outcomes,
        plans=products.plans,
        machine=observed.machine,
        calibration=observed.calibration,
        mcpu=found.mcpu,
        warnings=calibrate.warnings(observed.machine, observed.calibration)
        + run.condition_warnings(runs.outcomes),
        loops=found.analysed,
        repeat=options.repeat,
        notes=notes,
        context=context,
        placements=spreads,
        placement_count=options.placements,
        placement_runs=swept,
        probes=observed.core,
        run_calibrations=run_calibrations,
        machine_check=observed.checked,
    )

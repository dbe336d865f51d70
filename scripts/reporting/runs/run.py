"""Running the deliverables one after another, as a user would, with a
progress line for each and its result lines as they arrive.

Every child runs under a time limit, in a session of its own so that it and
whatever it starts can be stopped together, and what is kept of its output is
bounded: a deliverable prints a few hundred bytes, so one that prints a
megabyte is stopped as broken."""

import ctypes
import functools
import os
import selectors
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, cast

from ..machine import lock
from ..writing import markdown
from ..reading import parse
from . import toolchains
from ..errors import Stopped

DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deps")
DEPS_SECONDS = 10

TIMEOUT_SECONDS = 600.0
# A day: far beyond any run, and within what the clock and select() can count.
TIMEOUT_LIMIT_SECONDS = 86400.0
OUTPUT_LIMIT = 1 << 20
ERROR_TAIL = 4096
# How long a program's output may still take to arrive once it has ended, and
# how often a run looks whether its program has ended.
GRACE_SECONDS = 1.0
POLL_SECONDS = 0.25
STOPPING = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# The nice value the Linux platform layer asks for during the trials.
TRIAL_NICE = -20
PR_SET_CHILD_SUBREAPER = 36
# Rounds of stopping what a run left behind, each catching what forked in the last.
LEFT_BEHIND_ROUNDS = 5


@dataclass
class Finished:
    status: int | None = None  # None: it did not end by itself, or never started
    output: str = ""
    error: str = ""
    problem: str = ""
    seconds: float = 0.0
    left_behind: list[str] = field(default_factory=list)  # what it left running, stopped


@dataclass
class Conditions:
    """What a running deliverable obtained, read from /proc while it
    measured: whether one of its threads was bound to the CPU asked for (0,
    or --cpu's) alone, the CPUs its threads may run on, and its threads'
    lowest nice value; and the CPU its busiest thread ran on."""

    bound: bool
    cpus: list[int]
    nice: int
    asked: int = 0
    ran_on: int | None = None


def machine_toolchains(chosen: list[str] | None = None) -> tuple[list[str], dict[str, str]]:
    """Of the chosen toolchains (the table's defaults when none are), those
    this machine can build and run, and for each of the others why it is
    skipped."""
    found: list[str] = []
    skipped: dict[str, str] = {}
    for toolchain in chosen or toolchains.defaults():
        missing = [tool for tool in toolchains.get(toolchain).tools if not shutil.which(tool)]
        if missing:
            skipped[toolchain] = (
                f"{' and '.join(missing)} {'is' if len(missing) == 1 else 'are'}"
                f" not installed ({installing(toolchain)})"
            )
        else:
            found.append(toolchain)
    return found, skipped


def runner(toolchain: str) -> list[str]:
    """The command that runs the toolchain's executables: Wine for Windows ones."""
    known = toolchains.table().get(toolchain)
    return list(known.runner) if known else []


def suffix(toolchain: str) -> str:
    """How the names of the toolchain's executables end."""
    known = toolchains.table().get(toolchain)
    return known.suffix if known else ""


def installing(part: str) -> str:
    """The apt-get line that installs the part's packages, as scripts/deps
    shows it; where it cannot say, the scripts/deps command."""
    try:
        done = subprocess.run(
            [DEPS, "--line", part],
            capture_output=True,
            text=True,
            errors="replace",
            stdin=subprocess.DEVNULL,
            timeout=DEPS_SECONDS,
        )
    except (OSError, subprocess.TimeoutExpired):
        done = None
    line = done.stdout.strip() if done and done.returncode == 0 else ""
    if not line or len(line) > 1000 or "\n" in line:
        return f"scripts/deps {part}"
    return line


def decode(data: bytes) -> str:
    return data.decode(errors="replace").replace("\r\n", "\n")


def stop(process: subprocess.Popen) -> None:
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


@functools.cache
def adopting() -> bool:
    """Whether the processes that a run's processes leave behind, in a
    session of their own (setsid) or not, become this one's children when
    their parents end, rather than init's, so that they can be found."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return int(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)) == 0
    except (OSError, AttributeError):
        return False


def process_table() -> dict[int, tuple[str, str, int, int, int]]:
    """Every process /proc shows: (name, state, parent, process group,
    session) by pid."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isascii() or not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as source:
                text = source.read(4096)
            comm, _, rest = text.partition(" (")[2].rpartition(") ")
            state, parent, group, session = rest.split()[:4]
            found[int(name)] = (comm, state, int(parent), int(group), int(session))
        except (OSError, ValueError):
            continue
    return found


def stop_left_behind(leader: int) -> list[str]:
    """Stops what the run whose first process was leader left running: the
    processes of its session or process group, those adopted since, and
    their descendants; each named with where it was found."""
    named: dict[int, str] = {}
    for _ in range(LEFT_BEHIND_ROUNDS):
        table = process_table()
        found = {}
        for pid, (comm, state, parent, group, session) in table.items():
            adopted = parent == os.getpid()
            if state == "Z" and adopted:
                reap(pid)
            elif state != "Z" and pid != leader and (leader in (group, session) or adopted):
                where = "in the run's session" if session == leader else "a session of its own"
                found[pid] = f"{markdown.escape(comm)} (pid {pid}, {where})"
        # Their descendants, wherever they went.
        while True:
            more = {
                pid: f"{markdown.escape(comm)} (pid {pid}, a descendant)"
                for pid, (comm, state, parent, _, _) in table.items()
                if parent in found and pid not in found and state != "Z"
            }
            if not more:
                break
            found.update(more)
        if not found:
            break
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in found:
            if table[pid][2] == os.getpid():
                reap(pid)
        named.update({pid: text for pid, text in found.items() if pid not in named})
    return list(named.values())


def reap(pid: int) -> None:
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass


def run_program(
    command: Sequence[str],
    timeout: float = TIMEOUT_SECONDS,
    on_line: Callable[[str, int], object] = lambda line, pid: None,
    cwd: str | None = None,
    keep: int | None = OUTPUT_LIMIT,
    left_behind: bool = False,
) -> Finished:
    """Runs a program to its end or its time limit. Each complete line of its
    standard output goes to on_line as it arrives, with the program's pid;
    Windows line ends are read as plain ones. Up to keep bytes of the output
    are kept, and a program that prints more is stopped; with keep None none
    is kept, however much it prints (a build's, which goes to its log). Of
    standard error only the tail is kept.

    The run is over when the program has ended and, within a short grace,
    its output has arrived: what it leaves behind holding the output open
    (Wine's services, which inherit standard error) is not waited for. Where
    the output is kept, standard error goes to an unlinked file, so that they
    hold no pipe of this one's at all. With left_behind, what the program
    leaves running is stopped and named in the Finished run."""
    began = time.monotonic()
    if left_behind:
        adopting()
    errors = tempfile.TemporaryFile() if keep is not None else None
    # An interruption while the child is being started would leave it
    # running unseen: signals wait until it is known.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING)
    try:
        process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=errors or subprocess.PIPE,
            start_new_session=True,
            cwd=cwd,
            preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, blocked),
        )
    except OSError as error:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        if errors:
            errors.close()
        return Finished(problem=f"cannot be started: {error.strerror or error}")
    # Standard output is a pipe, and standard error one where it is not the file.
    stdout, error_pipe = cast(IO[bytes], process.stdout), process.stderr
    output, error_tail, pending = bytearray(), bytearray(), bytearray()
    problem = ""
    held = False
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        with selectors.DefaultSelector() as selector:
            selector.register(stdout, selectors.EVENT_READ)
            if error_pipe:
                selector.register(error_pipe, selectors.EVENT_READ)
            deadline = began + timeout
            ended = False
            while selector.get_map() and not problem:
                now = time.monotonic()
                if not ended and process.poll() is not None:
                    ended = True
                    deadline = min(deadline, now + GRACE_SECONDS)
                remaining = deadline - now
                if remaining <= 0:
                    held = ended
                    if not ended:
                        problem = f"did not end within {timeout:g} s and was stopped"
                    break
                if errors and os.fstat(errors.fileno()).st_size > OUTPUT_LIMIT:
                    problem = (
                        f"printed more than {OUTPUT_LIMIT >> 20} MiB on standard error"
                        " and was stopped"
                    )
                    break
                for key, _ in selector.select(min(remaining, POLL_SECONDS)):
                    data = os.read(key.fd, 65536)
                    if not data:
                        selector.unregister(key.fileobj)
                    elif key.fileobj is error_pipe:
                        error_tail = (error_tail + data)[-ERROR_TAIL:]
                    else:
                        if keep is not None:
                            output += data
                            if len(output) > keep:
                                problem = f"printed more than {keep >> 20} MiB and was stopped"
                                break
                        pending += data
                        *lines, rest = pending.split(b"\n")
                        # A line too long to keep whole goes on in pieces.
                        pending = bytearray(rest) if len(rest) <= OUTPUT_LIMIT else bytearray()
                        lines += [] if pending or not rest else [rest]
                        for line in lines:
                            on_line(decode(line).rstrip("\r"), process.pid)
            if not problem:
                try:
                    process.wait(max(deadline - time.monotonic(), 0.001))
                except subprocess.TimeoutExpired:
                    problem = f"did not end within {timeout:g} s and was stopped"
        if errors:
            errors.seek(max(os.fstat(errors.fileno()).st_size - ERROR_TAIL, 0))
            error_tail = bytearray(errors.read(ERROR_TAIL))
    except BaseException:
        stop(process)
        raise
    finally:
        stdout.close()
        if errors:
            errors.close()
        elif error_pipe:
            error_pipe.close()
    if problem or held:
        # What of its own process group still holds the output goes with it.
        stop(process)
    return Finished(
        None if problem else process.returncode,
        decode(output),
        decode(error_tail),
        problem,
        time.monotonic() - began,
        stop_left_behind(process.pid) if left_behind else [],
    )


def damage(path: str, runner: Sequence[str]) -> str:
    """Why the file at path cannot be a deliverable to start, or ""."""
    try:
        facts = os.stat(path)
    except OSError as error:
        return f"cannot be read: {error.strerror}"
    if not stat.S_ISREG(facts.st_mode):
        return "is not a regular file" + (" (a directory)" if stat.S_ISDIR(facts.st_mode) else "")
    if facts.st_size == 0:
        return "is empty (0 bytes)"
    if not runner and not facts.st_mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH):
        return "is not executable"
    return ""


def run_tool(
    command: list[str], timeout: float, on_wait: Callable[[str], None] = lambda line: None
) -> tuple[Finished, str]:
    """Runs a measuring tool of the build that binds itself to CPU 0, in its
    turn there with the deliverables' runs (on_wait as for lock.holding):
    (the Finished run, "") where it ended with status 0, else (it, or one
    never started, and why it failed)."""
    program = command[0]
    broken = damage(program, ())
    if broken:
        return Finished(problem=broken), f"{program} {broken}"
    with lock.holding(on_wait):
        done = run_program(command, timeout)
    if done.problem:
        return done, f"{program} {done.problem}"
    if done.status != 0:
        last = (done.error.strip().splitlines() or [""])[-1]
        return done, f"{program} {parse.describe_status(done.status)}" + (
            f": {parse.quote(last)}" if last else ""
        )
    return done, ""


def outside(path: str, root: str) -> str:
    """Why path, all links followed, leads out of the folder root, or ""."""
    real, folder = os.path.realpath(path), os.path.realpath(root)
    if os.path.commonpath([real, folder]) != folder:
        return f"leads outside its build folder {root} (to {real}) and is not run"
    return ""


def observe(pid: int, asked: int = 0) -> Conditions | None:
    """The Conditions of a running process, from /proc; None where it has
    ended or /proc does not show them."""
    tasks = f"/proc/{pid}/task"
    affinities, nices = [], []
    busiest: tuple[int, int | None] = (-1, None)
    try:
        for task in os.listdir(tasks):
            with open(f"{tasks}/{task}/stat") as source:
                fields = source.read(4096).rsplit(")", 1)[1].split()
            # Fields from the state (the third) on; the nice value is the 19th,
            # the user and system time the 14th and 15th, the last CPU the 39th.
            nices.append(int(fields[16]))
            affinities.append(os.sched_getaffinity(int(task)))
            busiest = max(busiest, (int(fields[11]) + int(fields[12]), int(fields[36])))
    except (OSError, IndexError, ValueError):
        return None
    if not nices:
        return None
    bound = {asked} in affinities
    cpus = [asked] if bound else sorted(set().union(*affinities))
    return Conditions(bound, cpus, min(nices), asked, busiest[1])


def cpu_list(cpus: Iterable[int]) -> str:
    """CPU numbers as ranges: 1-7,9."""
    ranges: list[list[int]] = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(f"{a}" if a == b else f"{a}-{b}" for a, b in ranges)


def condition_warnings(outcomes: Sequence[parse.Outcome]) -> list[str]:
    """What the runs did not obtain of the binding and the priority, with
    what to do about it."""
    found = []
    seen = [(o, c) for o in outcomes if (c := o.conditions)]
    unbound = [c for _, c in seen if not c.bound]
    if unbound:
        cpus = cpu_list(unbound[0].cpus)
        asked = unbound[0].asked
        found.append(
            f"{len(unbound)} run{'s' if len(unbound) > 1 else ''} could not bind to CPU {asked}"
            f" (allowed CPUs: {cpus}), so the thread may move between CPUs while it measures: run"
            f" where CPU {asked} is in the CPU set (a container's or cgroup's cpuset, taskset)"
        )
    # Under Wine the Windows priorities do not show as nice values.
    low = [c for o, c in seen if not runner(o.toolchain) and c.nice > TRIAL_NICE]
    if low:
        found.append(
            f"{len(low)} run{'s' if len(low) > 1 else ''} could not raise the priority (nice"
            f" {max(c.nice for c in low)} during the trials, {TRIAL_NICE} asked for), so"
            " other programs can take CPU 0 from the trials: run as root, or grant the capability"
            " to raise it (setcap cap_sys_nice+ep on the executables, or a nice limit of -20:"
            " ulimit -e 40, /etc/security/limits.conf)"
        )
    leaving = [o for o in outcomes if o.left_behind]
    if leaving:
        found.append(
            f"{len(leaving)} run{'s' if len(leaving) > 1 else ''} left processes running, stopped"
            " when the run ended: "
            + "; ".join(
                f"{o.toolchain} {o.deliverable} run {o.run}: {', '.join(o.left_behind)}"
                for o in leaving
            )
        )
    unseen = [o for o in outcomes if o.kind == parse.Kind.FIGURES and o.conditions is None]
    if unseen:
        found.append(
            f"the binding and priority of {len(unseen)} run{'s' if len(unseen) > 1 else ''}"
            " could not"
            " be read from /proc while it measured: they are unchecked"
        )
    return found


def run_deliverable(
    plans: parse.Plans,
    toolchain: str,
    deliverable: str,
    run: int,
    path: str,
    runner: Sequence[str] = (),
    on_line: Callable[[str], None] = lambda line: None,
    timeout: float = TIMEOUT_SECONDS,
    root: str | None = None,
    on_wait: Callable[[str], None] = lambda line: None,
    cpu: int | None = None,
) -> parse.Outcome:
    """The Outcome of one run of the executable at path, read by the
    deliverable's plan; path must not lead out of the build folder root where
    one is given. The run holds the CPU 0
    lock; on_wait gets the lines that say how long it waited for it. With cpu,
    path is a twin's, which is asked to measure on that CPU."""
    if not os.path.lexists(path):
        return parse.Outcome(
            toolchain,
            deliverable,
            run,
            parse.Kind.FAILED,
            f"{path} is missing: the {toolchain} build is not there"
            f" (cmake --preset {toolchain} && cmake --build --preset {toolchain})",
        )
    broken = (root and outside(path, root)) or damage(path, runner)
    if broken:
        return parse.Outcome(toolchain, deliverable, run, parse.Kind.FAILED, f"{path} {broken}")
    seen: list[Conditions | None] = []

    def watch(line: str, pid: int) -> None:
        # In the trials the thread holds its binding and its raised priority.
        if not seen and parse.RESULT_LINE.fullmatch(line):
            seen.append(observe(pid, 0 if cpu is None else cpu))
        on_line(line)

    asking = [] if cpu is None else ["--cpu", str(cpu)]
    with lock.holding(on_wait):
        # Wine's server and services outlive each run by design, and stay.
        finished = run_program([*runner, path, *asking], timeout, watch, left_behind=not runner)
    if finished.problem:
        outcome = parse.Outcome(
            toolchain,
            deliverable,
            run,
            parse.Kind.FAILED,
            f"{toolchain} {deliverable} {finished.problem}",
        )
    else:
        outcome = parse.parse_run(
            plans, toolchain, deliverable, run, finished.status, finished.output
        )
    if outcome.kind == parse.Kind.FAILED and finished.error.strip():
        outcome.message += "; its last error line: " + parse.quote(
            finished.error.strip().splitlines()[-1]
        )
    outcome.seconds = finished.seconds
    outcome.status, outcome.error = finished.status, finished.error
    outcome.conditions = seen[0] if seen else None
    outcome.left_behind = finished.left_behind
    return outcome


@dataclass(frozen=True)
class Job:
    """An executable the report runs: a deliverable of a toolchain, or the
    executable that measures in its place, with the command that runs it;
    with offset, a placement twin of the sweep, its measured code moved by
    that many bytes."""

    toolchain: str
    deliverable: str
    path: str
    runner: tuple[str, ...] = ()
    offset: int | None = None


@dataclass(frozen=True, kw_only=True)
class Running:
    """How every run is made: read by the plans, stopped after timeout,
    its executable kept within its toolchain's build folder (roots), and
    twins asked to measure on cpu where one is given."""

    plans: parse.Plans
    timeout: float = TIMEOUT_SECONDS
    roots: dict[str, str] = field(default_factory=dict)
    cpu: int | None = None


# Gets the lines to show.
Progress = Callable[[str], None]
# Runs just after each run and gives the outcome to keep (a twin's in a
# refused one's place).
Settle = Callable[[parse.Outcome], parse.Outcome]
# The seconds of the job's later parts, from the mean time of a run.
Later = Callable[[float], float]


@dataclass(frozen=True)
class Turn:
    """One run of a job, in the round-robin order: the number of the job's
    run (from 1) and of the turn among all (from 1)."""

    job: Job
    run: int
    step: int


@dataclass
class Runs:
    """The outcomes of the runs made, in their order; stop: why the runs
    ended before the last, an interruption, or None."""

    outcomes: list[parse.Outcome] = field(default_factory=list)
    stop: BaseException | None = None


def round_robin(jobs: Sequence[Job], repeat: int) -> list[Turn]:
    """Every job repeat times, a round over all jobs at a time, so that a
    state of the machine that lasts seconds falls on every job alike."""
    order = [(number, job) for number in range(1, repeat + 1) for job in jobs]
    return [Turn(job, number, step) for step, (number, job) in enumerate(order, start=1)]


def run_all(
    jobs: Sequence[Job],
    repeat: int,
    progress: Progress,
    running: Running,
    *,
    settle: Settle = lambda outcome: outcome,
    later: Later = lambda mean: 0.0,
) -> Runs:
    """The Runs of every job, repeat times, round-robin (the outcomes in
    round_robin's order); an interruption (KeyboardInterrupt, or
    errors.Stopped where progress cannot print) ends them with those
    already made kept. later is for the time left."""
    turns = round_robin(jobs, repeat)
    done = Runs()
    seconds: dict[Job, float] = {}
    try:
        for turn in turns:
            left = estimate(turns, turn.step, seconds, later)
            progress(turn_line(turn, len(turns), repeat) + (f"  ~{left} left" if left else ""))
            began = time.monotonic()
            outcome = run_turn(running, turn, progress)
            if outcome.kind != parse.Kind.FIGURES:
                progress("    " + outcome.message)
            outcome = settle(outcome)
            seconds[turn.job] = time.monotonic() - began
            done.outcomes.append(outcome)
    except (KeyboardInterrupt, Stopped) as reason:
        done.stop = reason
    return done


def turn_line(turn: Turn, total: int, repeat: int) -> str:
    job, again = turn.job, f" (run {turn.run} of {repeat})" if repeat > 1 else ""
    step = f"{turn.step:{len(str(total))}}/{total}"
    if job.offset is None:
        return f"[{step}] {job.toolchain} {job.deliverable}{again}"
    return (
        f"[placement {step}] {job.toolchain} {job.deliverable}"
        f" moved by {job.offset} bytes{again}"
    )


def run_turn(running: Running, turn: Turn, progress: Progress) -> parse.Outcome:
    job = turn.job

    def show(line: str) -> None:
        # The sweep's runs, many and each of a moved copy, show no result lines.
        if job.offset is None and parse.RESULT_LINE.fullmatch(line):
            progress("    " + line)

    return run_deliverable(
        running.plans,
        job.toolchain,
        job.deliverable,
        turn.run,
        job.path,
        job.runner,
        show,
        running.timeout,
        running.roots.get(job.toolchain),
        lambda line: progress("    " + line),
        running.cpu,
    )


def estimate(
    turns: Sequence[Turn],
    step: int,
    seconds: dict[Job, float],
    later: Callable[[float], float] = lambda mean: 0.0,
) -> str:
    """The time the turns from step on and the job's later parts will take:
    each job's last time, or the mean of those known for one that has not
    run yet; "" before any."""
    if not seconds:
        return ""
    mean = sum(seconds.values()) / len(seconds)
    left = sum(seconds.get(turn.job, mean) for turn in turns[step - 1 :]) + later(mean)
    return duration(left)


def duration(seconds: float) -> str:
    return f"{seconds / 60:.0f} min" if seconds >= 90 else f"{seconds:.0f} s"

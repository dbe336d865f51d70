"""The commands of scripts/report and their options: run (scripts/run: build,
then measure), report (measure what is built), compare (two results files)
and merge (several, side by side), each with a parser of its own that takes
its options alone. Without a command scripts/report is its report command,
and today's spellings of the other two, --compare BASE.json NEW.json and
--merge A.json B.json ..., are theirs. Every help text is printed before
anything is read that may be damaged."""

import argparse
import math
import os
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from .machine import binding
from .reading import parse
from .runs import run, toolchains as toolchain_table
from .errors import USAGE, ReportError
from .reading.number_text import read_number

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COMMANDS = ["run", "report", "compare", "merge"]
MEASURING = ["run", "report"]
# Runs of each deliverable that scripts/run makes without --repeat: a range
# for every cell within three minutes on a slow machine (a run under Wine
# takes four seconds), although the rank test wants four. scripts/report,
# which reports on builds (and which the tests run), makes one unless asked.
DEFAULT_REPEAT = {"run": 3, "report": 1}
THOROUGH_REPEAT = 3

RUN_DESCRIPTION = """usage: scripts/run [OPTION...]

The run command, also scripts/report run [OPTION...]. Builds what the report
needs of today's toolchains that the machine has (GCC, Clang, and mingw-w64
where Wine runs its executables; --toolchains chooses others, or all of them,
and --deliverables narrows it), a line per toolchain, with the build's log kept
in the report's folder; then runs every chosen deliverable one after another
and writes the comparison report (as scripts/report does, by default into
report/). Packages missing for a chosen toolchain are installed as root, or
named; a toolchain that was not chosen and cannot be built is skipped, and the
report says why. Each deliverable runs three times unless --repeat says
otherwise. Exit status as scripts/report's: 0 when every deliverable gave its
figures or was refused by its gate; 1 on a failure, an interruption or an
unusable results file; 2 on unusable options or report folder; 3 with
--compare and --fail-above when a measurement is called slower by more than
PERCENT."""

REPORT_DESCRIPTION = """usage: scripts/report [COMMAND] [OPTION...]

Commands, each with its own --help:
  run       build, then measure and report: what scripts/run does
  report    measure what is built and report (without a command, this one)
  compare   compare two saved runs: compare BASE.json NEW.json
  merge     several machines' results side by side: merge A.json B.json ...

The report command runs the built deliverables of the toolchains one after
another, as a user would, calibrates core cycles per counter tick on CPU 0,
reads the kernels' loops, and writes the comparison report to DIR (default
report/): report.md, loops.md, results.csv, results.json, report.png and
report.svg. The folder is checked and locked first; the new files are written
aside and replace the old ones only once they are all complete.
--compare BASE.json NEW.json is the compare command, --merge the merge command.

Exit status: 0 when every deliverable gave its figures or was refused by its
processor gate; 1 when a deliverable failed or is missing, a build failed or
the run was interrupted (the report then holds what was measured), and with
--compare or --merge when a results file is unusable; 2 when the options or
the report's folder are unusable (nothing is run); 3 with --compare and
--fail-above when a measurement got slower by more than PERCENT (no
regression: 0)."""

COMPARE_DESCRIPTION = """usage: scripts/report compare BASE.json NEW.json [--fail-above PERCENT]

Compares two saved runs (results.json) by the report's verdicts: a table per
toolchain of base, new and their ratio per measurement, changes marked;
nothing is run. Exit status: 0; 1 when a results file is unusable; 2 on
unusable options; 3 with --fail-above when a measurement is called slower by
more than PERCENT."""

MERGE_DESCRIPTION = """usage: scripts/report merge A.json B.json ... [--out DIR]

Puts several machines' (or toolchains') results side by side, written to
merged.md in the report's folder; nothing is run. Exit status: 0; 1 when a
results file is unusable or merged.md cannot be written; 2 on unusable
options or report folder."""


class Parser(argparse.ArgumentParser):
    """Refuses with the report's own error, one line and status 2, and
    refuses the options given without the one they go with (together: pairs
    of option and the option it needs) or beside the one they exclude
    (apart: pairs that are two different reports)."""

    def __init__(
        self,
        *arguments: Any,
        together: Sequence[tuple[str, str]] = (),
        apart: Sequence[tuple[str, str, str]] = (),
        **settings: Any,
    ) -> None:
        super().__init__(*arguments, **settings)
        self.together = together
        self.apart = apart

    def error(self, message: str) -> NoReturn:
        raise ReportError(f"{message} (see --help)", USAGE)

    def parse_known_args(  # type: ignore[override]
        self, args: Sequence[str] | None = None, namespace: argparse.Namespace | None = None
    ) -> tuple[argparse.Namespace, list[str]]:
        options, rest = super().parse_known_args(args, namespace)
        for option, needed in self.together:
            if given(options, option) and not given(options, needed):
                self.error(f"{option} goes with {needed}")
        for one, other, why in self.apart:
            if given(options, one) and given(options, other):
                self.error(f"{one} and {other} are {why}")
        return options, rest


def given(options: argparse.Namespace, option: str) -> bool:
    return getattr(options, option.removeprefix("--").replace("-", "_"), None) is not None


def counted(least: int, most: float, refusal: str) -> type[argparse.Action]:
    """An action for a list of files whose length lies between least and
    most, refused with the line refusal otherwise."""

    class Counted(argparse.Action):
        def __call__(
            self,
            parser: argparse.ArgumentParser,
            namespace: argparse.Namespace,
            values: str | Sequence[Any] | None,
            option_string: str | None = None,
        ) -> None:
            found = list(values or [])
            if not least <= len(found) <= most:
                parser.error(refusal)
            setattr(namespace, self.dest, found)

    return Counted


def names_of(
    kind: str, known: Sequence[str] | Callable[[], Sequence[str]], every: str | None = None
) -> Callable[[str], list[str]]:
    """known: the names, or what gives them, asked only when the option is
    given; every: the word that chooses all of them."""

    def check(text: str) -> list[str]:
        try:
            known_names = known() if callable(known) else known
        except parse.ProductTableError as error:
            raise argparse.ArgumentTypeError(str(error)) from None
        if every and text == every:
            return list(known_names)
        names = [name for name in text.split(",") if name]
        unknown = [name for name in names if name not in known_names]
        if unknown or not names:
            raise argparse.ArgumentTypeError(
                f"the {kind} are {','.join(known_names)}; not '{text}'"
            )
        return list(dict.fromkeys(names))

    return check


def number(least: float, whole: bool = True, most: float = math.inf) -> Callable[[str], Any]:
    def check(text: str) -> Any:
        try:
            if whole:
                return read_number(text, "", least, most, whole=True)
            return read_number(text, "", least, most)
        except ReportError as error:
            raise argparse.ArgumentTypeError(str(error)) from None

    return check


def usable_cpu(text: str) -> int:
    cpu = number(0)(text)
    why = binding.unusable(cpu)
    if why:
        raise argparse.ArgumentTypeError(why)
    return cpu


def folder_name(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty folder name")
    return text


def deliverables_help() -> str:
    # Help is printed even where the product table cannot be read.
    try:
        names = parse.deliverables()
    except parse.ProductTableError as error:
        return f"comma-separated names of deliverables ({error})"
    return f"comma-separated, of {','.join(names)} (default: all {len(names)})"


def described(subcommands: Any, name: str, description: str, **settings: Any) -> Parser:
    usage, text = description.split("\n\n", 1)
    return subcommands.add_parser(
        name,
        prog="scripts/run" if name == "run" else f"scripts/report {name}",
        usage=usage.removeprefix("usage: "),
        description=text,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        **settings,
    )


def add_out(arguments: argparse.ArgumentParser) -> None:
    arguments.add_argument(
        "--out",
        metavar="DIR",
        type=folder_name,
        default=os.path.join(ROOT, "report"),
        help="the report's folder (default: report/ in the source tree)",
    )


def add_fail_above(arguments: argparse.ArgumentParser, with_compare: str) -> None:
    arguments.add_argument(
        "--fail-above",
        metavar="PERCENT",
        type=number(0, whole=False),
        help=f"{with_compare}exit status 3 if a measurement is called slower, by more than"
        " PERCENT",
    )


def add_measuring(arguments: argparse.ArgumentParser, command: str) -> None:
    """The options of the two commands that measure, run and report."""
    building = command == "run"
    add_out(arguments)
    add_choices(arguments, command)
    add_sweep(arguments)
    add_cpu(arguments)
    add_limits(arguments, building)
    add_comparing(arguments, building)


def add_choices(arguments: argparse.ArgumentParser, command: str) -> None:
    """How often, which toolchains and which deliverables."""
    building = command == "run"
    arguments.add_argument(
        "--repeat",
        metavar="N",
        type=number(1),
        default=None,
        help="runs of each deliverable, round-robin over the deliverables, each between two brief"
        " calibrations; the tables give minimum and median, and 1 cannot tell differences"
        f" (default: {DEFAULT_REPEAT[command]}, with --thorough {THOROUGH_REPEAT})",
    )
    try:
        known, defaults = toolchain_table.names(), toolchain_table.defaults()
    except toolchain_table.ToolchainTableError:
        # Said where a toolchain is chosen; reports on results files need none.
        known, defaults = [], []
    arguments.add_argument(
        "--toolchains",
        metavar="LIST",
        type=names_of("toolchains", known, every="all"),
        help=f"comma-separated, of {','.join(known) or 'the toolchain table'}, or all: every one"
        + (" the machine can build" if building else " that is built")
        + f" (default: those of {','.join(defaults) or 'the table'}"
        + (" the machine can build" if building else " that are built")
        + "; with --thorough all)",
    )
    arguments.add_argument(
        "--deliverables",
        metavar="LIST",
        type=names_of("deliverables", parse.deliverables),
        default=None,
        help=deliverables_help(),
    )


def add_sweep(arguments: argparse.ArgumentParser) -> None:
    arguments.add_argument(
        "--placements",
        metavar="K",
        type=number(1),
        default=0,
        help="the placement sweep: each deliverable run again from twins with its measured code"
        " moved by each of the first K offsets that the build's product table lists, --repeat"
        " times each; the report gives the range over placements and runs, and calls a difference"
        " within it placement noise (default: off)",
    )
    arguments.add_argument(
        "--thorough",
        action="store_true",
        help=f"--placements with every offset the build lists, --repeat {THOROUGH_REPEAT}, unless"
        " given otherwise: the figures to compare toolchains, targets and directives by (about"
        f" {THOROUGH_REPEAT} × (offsets + 1) times as long)",
    )


def add_cpu(arguments: argparse.ArgumentParser) -> None:
    arguments.add_argument(
        "--cpu",
        metavar="N",
        type=usable_cpu,
        default=None,
        help="measure on CPU N: each deliverable's measurement twin runs in its place, the same"
        " measured code binding to CPU N instead of CPU 0, which can never be isolated (default:"
        " the deliverables themselves, on CPU 0)",
    )
    arguments.add_argument(
        "--check",
        action="store_true",
        help="print the machine's state for measuring on CPU N (--cpu's, or 0) and the command that"
        " fixes each item, and end; nothing is built or run",
    )


def add_limits(arguments: argparse.ArgumentParser, building: bool) -> None:
    arguments.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=number(1, False, run.TIMEOUT_LIMIT_SECONDS),
        default=run.TIMEOUT_SECONDS,
        help=f"time limit of each run; one that takes longer is stopped and counts as failed"
        f" (default: {run.TIMEOUT_SECONDS:g}, at most {run.TIMEOUT_LIMIT_SECONDS:g})",
    )
    if building:
        arguments.add_argument(
            "--jobs",
            metavar="N",
            type=number(1),
            default=None,
            help="parallel build jobs (default: ninja's own choice)",
        )
    else:
        arguments.add_argument(
            "--builds",
            metavar="DIR",
            default=os.path.join(ROOT, "build"),
            help="the folder with a build folder per toolchain (default: build/)",
        )


def add_comparing(arguments: argparse.ArgumentParser, building: bool) -> None:
    arguments.add_argument(
        "--compare",
        metavar="JSON",
        nargs="+",
        action=counted(1, 2, "--compare takes BASE.json and at most one NEW.json"),
        help="BASE.json: a table per toolchain of base, this run and their ratio per measurement,"
        " changes marked; BASE.json NEW.json: the compare command, nothing run (default: no"
        " comparison)",
    )
    add_fail_above(arguments, "with --compare: ")
    if not building:
        arguments.add_argument(
            "--merge",
            metavar="JSON",
            nargs="+",
            action=counted(2, math.inf, "--merge takes two or more results files"),
            help="A.json B.json ...: the merge command, several machines' (or toolchains')"
            " results side by side, written to merged.md in the report's folder; nothing is run",
        )


def commands_parser() -> Parser:
    """The parser of every command; the run command's messages and help are
    scripts/run's, those of the others scripts/report's."""
    top = Parser(prog="scripts/report", add_help=False)
    subcommands = top.add_subparsers(dest="command", required=True, parser_class=Parser)
    fail_above = [("--fail-above", "--compare")]
    for command, description in [("run", RUN_DESCRIPTION), ("report", REPORT_DESCRIPTION)]:
        add_measuring(
            described(
                subcommands,
                command,
                description,
                together=fail_above,
                apart=[("--merge", "--compare", "two different reports")],
            ),
            command,
        )
    comparing = described(subcommands, "compare", COMPARE_DESCRIPTION)
    comparing.add_argument("base", metavar="BASE.json", help="the saved run compared with")
    comparing.add_argument("new", metavar="NEW.json", help="the saved run compared")
    add_fail_above(comparing, "")
    merging = described(subcommands, "merge", MERGE_DESCRIPTION)
    merging.add_argument(
        "files",
        metavar="JSON",
        nargs="+",
        action=counted(2, math.inf, "merge takes two or more results files"),
        help="the results files, side by side in this order",
    )
    add_out(merging)
    return top


def program(argv: Sequence[str]) -> str:
    """The name that the command of argv says its lines with."""
    return "scripts/run" if argv[:1] == ["run"] else "scripts/report"


def parse_command(argv: Sequence[str]) -> argparse.Namespace:
    """The command and its options; without a command, the report command.
    --compare with two files, and --merge, are the commands they name."""
    words = list(argv) if argv[:1] and argv[0] in COMMANDS else ["report", *argv]
    options = commands_parser().parse_args(words)
    if options.command not in MEASURING:
        return options
    if getattr(options, "merge", None):
        refuse_others(words, options, "--merge A.json B.json ...", {"merge", "out"})
        return argparse.Namespace(command="merge", files=options.merge, out=options.out)
    if len(options.compare or []) == 2:
        refuse_others(words, options, "--compare BASE.json NEW.json", {"compare", "fail_above"})
        base, new = options.compare
        return argparse.Namespace(
            command="compare", base=base, new=new, fail_above=options.fail_above
        )
    settle_measuring(options)
    return options


def refuse_others(
    words: list[str], options: argparse.Namespace, spelling: str, taken: set[str]
) -> None:
    """Refuses the options of the measuring command in words that the command
    spelled by spelling does not take: words parsed once more with no
    defaults, so that only what they give is set."""
    bare = Parser(prog=program(words))
    add_measuring(bare, options.command)
    bare.set_defaults(**dict.fromkeys(vars(options), None))
    written = bare.parse_args(words[1:])
    others = [f"--{name.replace('_', '-')}" for name in vars(written) if name not in taken]
    others = [option for option in others if given(written, option)]
    if others:
        command = spelling.split()[0].removeprefix("--")
        bare.error(f"{spelling} is the {command} command, which takes no " + ", ".join(others))


def settle_measuring(options: argparse.Namespace) -> None:
    """The defaults that depend on other options, and the deliverables that
    the product table names where none were chosen."""
    known = toolchain_table.names() if options.toolchains else []
    options.every_toolchain = options.toolchains == known or (
        options.thorough and not options.toolchains
    )
    if options.every_toolchain:
        options.toolchains = None
    options.deliverables = options.deliverables or list(parse.deliverables())
    # Every offset the builds list, known once their tables are read.
    options.every_offset = options.thorough and not options.placements
    options.repeat = options.repeat or (
        THOROUGH_REPEAT if options.thorough else DEFAULT_REPEAT[options.command]
    )
    options.compare = (options.compare or [None])[0]
    if options.command == "run":
        options.builds = os.path.join(ROOT, "build")

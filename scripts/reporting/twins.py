"""The measurement twins of the gated deliverables: where the processor gate
refuses a processor, the report runs the deliverable's twin (the same
measured objects with an entry that checks only the CPUID bits its target
needs, listed under "twins" in the build's product table) and shows its
figures in the deliverable's column, marked; where the twin cannot run
either, the column says so."""

import os

from . import parse, run

MARK = "†"
GATE = "refused, measured by twin"
NEITHER = "its measurement twin cannot run here either"


def twin_paths(build_dir):
    """deliverable -> (the twin's executable, its refusal status), from the
    build's product table; empty where the build lists no twins."""
    path = os.path.join(build_dir, parse.PRODUCT_TABLE)
    if not os.path.lexists(path):
        return {}
    table = parse.read_table_file(path)
    entries = table.get("twins", []) if isinstance(table, dict) else None
    if not isinstance(entries, list):
        raise parse.ProductTableError(f"{path}: the twins are not a list")
    found = {}
    for entry in entries:
        fields = (
            (entry.get(key) for key in ("measures", "file", "refusal_status"))
            if isinstance(entry, dict)
            else ()
        )
        measures, file, status = (list(fields) + [None] * 3)[:3]
        if (
            measures not in parse.GATED
            or not isinstance(file, str)
            or len(file) > 4096
            or os.path.isabs(file)
            or ".." in file.split("/")
            or "\0" in file
            or not isinstance(status, int)
            or isinstance(status, bool)
            or status in (0, parse.GATE_STATUS)
        ):
            raise parse.ProductTableError(f"{path}: a twin that is not one: {str(entry)[:80]}")
        found[measures] = (os.path.join(build_dir, file), status)
    return found


def measure_refused(outcomes, paths, progress, timeout=run.TIMEOUT_SECONDS):
    """Runs the twin of each refused run in outcomes (paths: toolchain ->
    twin_paths) and puts its outcome in the refused one's place: figures
    marked GATE, or the refusal with why the twin cannot run either."""
    refused = [
        n
        for n, o in enumerate(outcomes)
        if o.kind == parse.Kind.REFUSED and o.deliverable in paths.get(o.toolchain, {})
    ]
    for step, index in enumerate(refused, start=1):
        outcome = outcomes[index]
        path, refusal_status = paths[outcome.toolchain][outcome.deliverable]
        progress(
            f"[twin {step}/{len(refused)}] {outcome.toolchain} {outcome.deliverable} is refused"
            f" by its gate: its twin {os.path.basename(path)}"
        )

        def show(line):
            if parse.RESULT_LINE.fullmatch(line):
                progress("    " + line)

        runner = run.WINE if outcome.toolchain == "mingw" else []
        twin = run.run_deliverable(
            outcome.toolchain, outcome.deliverable, outcome.run, path, runner, show, timeout
        )
        if twin.kind == parse.Kind.FIGURES:
            twin.gate = GATE
            twin.message = outcome.message
            for result in twin.results:
                result.gate = GATE
            outcomes[index] = twin
        elif twin.status == refusal_status:
            outcome.message += f"; {NEITHER}" + (
                ": " + parse.quote(twin.error.strip().splitlines()[-1])
                if twin.error.strip()
                else ""
            )
            progress("    the twin cannot run here either")
        else:
            twin.message = f"the measurement twin: {twin.message}"
            outcomes[index] = twin
            progress("    " + twin.message)
    return outcomes


def marked(column):
    return getattr(column, "gate", "") == GATE


def mark(text, column):
    """A table cell's text, marked where the twin measured it."""
    return f"{text} {MARK}" if marked(column) else text


def refused_cell(column):
    """The cell of a refused column: whether the twin could not run either."""
    if any(NEITHER in message for message in column.messages):
        return f"{parse.REFUSED}; the twin cannot run here either"
    return parse.REFUSED


def header_lines(all_columns):
    """The line that says why columns hold their twin's figures."""
    titles = [c.title for c in all_columns if marked(c)]
    if not titles:
        return []
    return [
        f"{MARK} {', '.join(titles)}: the processor gate refuses this processor, so"
        " the deliverable's measurement twin ran in its place: the same measured code, byte for"
        " byte, with an entry that checks only the CPUID bits its target needs."
    ]

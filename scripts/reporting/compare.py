"""Saved results side by side: two runs compared measurement by measurement
(--compare), and several machines' or toolchains' results in one report
(--merge). Both read results.json files, which may come from anywhere: each
is bounded, read only if it is a regular file, and checked before use."""

import functools
import itertools
import json
import math
import os
import stat
import textwrap

from . import parse, render

MAX_BYTES = 64 << 20
THRESHOLD_PERCENT = 3.0
ALPHA = 0.05
# Beyond this many arrangements of the runs the rank test takes the normal
# approximation instead of counting them all.
EXACT_LIMIT = 200000
RESULT_KEYS = {
    "toolchain": str,
    "deliverable": str,
    "run": int,
    "label": str,
    "clocks": (int, float),
    "ns": (int, float),
}
FIGURE_KEYS = ("clocks", "ns")
# The context's fields that a report of several files shows; each may be missing.
CONTEXT_KEYS = {"host": str, "date": str, "commit": (str, type(None)), "machine": dict}


class InputError(Exception):
    pass


def load(path):
    """The results document at path; InputError says what is wrong with it."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise InputError(f"{path}: {error.strerror}") from None
    with os.fdopen(descriptor, "rb") as source:
        facts = os.fstat(source.fileno())
        if not stat.S_ISREG(facts.st_mode):
            raise InputError(f"{path} is not a regular file")
        if facts.st_size > MAX_BYTES:
            raise InputError(f"{path} is larger than {MAX_BYTES >> 20} MiB")
        data = source.read(MAX_BYTES + 1)
    try:
        document = json.loads(data.decode())
    except (UnicodeDecodeError, ValueError) as error:
        raise InputError(f"{path} is not JSON: {str(error)[:200]}") from None
    except RecursionError:
        raise InputError(f"{path} is nested too deeply to be a results file") from None
    problem = check(document)
    if problem:
        raise InputError(f"{path} is not a tavik results file: {problem}")
    return document


def check(document):
    """What keeps document from being read as results, or ""; the parts of
    results.schema.json that this module relies on."""
    if not isinstance(document, dict):
        return "not an object"
    if document.get("schema_version") != render.SCHEMA_VERSION:
        return f"schema_version is {document.get('schema_version')!r}, not {render.SCHEMA_VERSION}"
    context = document.get("context")
    if not isinstance(context, dict):
        return "no context object"
    for key, kind in CONTEXT_KEYS.items():
        if key in context and not isinstance(context[key], kind):
            return f"context.{key} is not {'an object' if kind is dict else 'a string'}"
    if not isinstance(context.get("machine", {}).get("model", ""), str):
        return "context.machine.model is not a string"
    results = document.get("results")
    if not isinstance(results, list):
        return "no results list"
    for index, result in enumerate(results):
        if not isinstance(result, dict):
            return f"results[{index}] is not an object"
        for key, kind in RESULT_KEYS.items():
            if not isinstance(result.get(key), kind) or isinstance(result.get(key), bool):
                return f"results[{index}].{key} is missing or not a {getattr(kind, '__name__', 'number')}"
        for key in FIGURE_KEYS:
            if not is_figure(result[key]):
                return f"results[{index}].{key} is not a finite figure of 0 or more"
    return ""


def is_figure(value):
    """Whether a number can be a time per element: finite, not negative, and
    within what a float holds."""
    try:
        return math.isfinite(float(value)) and value >= 0
    except OverflowError:
        return False


def figures(document):
    """Clocks per element of every run, by (toolchain, deliverable, label)."""
    found = {}
    for result in document["results"]:
        found.setdefault((result["toolchain"], result["deliverable"], result["label"]), []).append(
            float(result["clocks"])
        )
    return found


def rank_sum_p(base, new):
    """Two-sided p-value of the Mann-Whitney U test: how likely a split of
    the pooled runs at least as uneven as this one is, counting every way of
    splitting them (ties share their ranks)."""
    ranks = {}
    position = 0
    for value, equal in itertools.groupby(sorted(base + new)):
        count = sum(1 for _ in equal)
        ranks[value] = position + (count + 1) / 2
        position += count
    n, m = len(base), len(new)
    expected = n * (n + m + 1) / 2
    observed = abs(sum(ranks[v] for v in base) - expected)
    if math.comb(n + m, n) <= EXACT_LIMIT:
        # Doubled, every rank (ties' halves too) is a whole number.
        doubled = tuple(sorted(round(2 * ranks[v]) for v in base + new))
        sums = doubled_rank_sums(doubled, n)
        uneven = sum(c for total, c in sums.items() if abs(total / 2 - expected) >= observed - 1e-9)
        return uneven / math.comb(n + m, n)
    deviation = math.sqrt(n * m * (n + m + 1) / 12)
    return math.erfc(observed / deviation / math.sqrt(2)) if deviation else 1.0


@functools.lru_cache(maxsize=256)
def doubled_rank_sums(doubled, n):
    """How many ways of choosing n of the doubled ranks give each sum; the
    same for every measurement whose runs tie alike, so it is counted once."""
    counts = [{} for _ in range(n + 1)]
    counts[0][0] = 1
    for rank in doubled:
        for chosen in range(n, 0, -1):
            into = counts[chosen]
            for total, ways in counts[chosen - 1].items():
                into[total + rank] = into.get(total + rank, 0) + ways
    return counts[n]


def order(key):
    toolchain, deliverable, label = key
    labels = [m.label for m in parse.EXTENDED_PLAN]
    return (
        parse_index(toolchain, ["gcc", "clang", "mingw"]),
        parse_index(deliverable, parse.DELIVERABLES),
        parse_index(label, labels),
        key,
    )


def parse_index(value, known):
    return known.index(value) if value in known else len(known)


def rank_test_can_tell(n, m):
    """Whether n runs against m can give the rank test p < ALPHA at all: with
    few runs even the most uneven split is too likely (3 against 3: 0.1)."""
    arrangements = math.comb(n + m, n)
    return arrangements > EXACT_LIMIT or 2 / arrangements < ALPHA


def compare(base, new):
    """A row per measurement: (key, base minimum, new minimum, ratio, change),
    change one of "slower", "faster", "same", "only in base", "only in new";
    and the way changes were told apart from noise."""
    old, fresh = figures(base), figures(new)
    rank_tested = set()
    rows = []
    for key in sorted(set(old) | set(fresh), key=order):
        if key not in fresh:
            rows.append((key, min(old[key]), None, None, "only in base"))
            continue
        if key not in old:
            rows.append((key, None, min(fresh[key]), None, "only in new"))
            continue
        a, b = min(old[key]), min(fresh[key])
        ratio = b / a if a > 0 else math.inf
        if rank_test_can_tell(len(old[key]), len(fresh[key])):
            rank_tested.add(key)
            changed = rank_sum_p(old[key], fresh[key]) < ALPHA
        else:
            changed = abs(ratio - 1) * 100 > THRESHOLD_PERCENT
        rows.append(
            (key, a, b, ratio, ("slower" if ratio > 1 else "faster") if changed else "same")
        )
    compared = [row[0] for row in rows if row[3] is not None]
    rank_test = f"the Mann-Whitney U rank test over the runs finds at p < {ALPHA}"
    threshold = f"beyond {THRESHOLD_PERCENT:g}%"
    if compared and all(key in rank_tested for key in compared):
        method = f"a change is one that {rank_test}"
    elif rank_tested:
        method = (
            f"a change is one that {rank_test} where there are runs enough for it to get there,"
            f" otherwise one {threshold}"
        )
    else:
        method = (
            f"a change is one {threshold} (too few runs for the rank test to reach p < {ALPHA}:"
            " it needs --repeat 4 or more)"
        )
    return rows, method


def compare_text(rows, method, base_name, new_name):
    heading = f"Clocks per element (minimum over the runs), {base_name} against {new_name}."
    parts = [
        textwrap.fill(heading, 100, break_on_hyphens=False),
        method[0].upper() + method[1:] + ".",
        "",
    ]
    for toolchain in dict.fromkeys(key[0] for key, *_ in rows):
        table = []
        for (t, deliverable, label), a, b, ratio, change in rows:
            if t != toolchain:
                continue
            table.append(
                [
                    render.escape(parse.short_label(label)),
                    render.escape(deliverable),
                    f"{a:.2f}" if a is not None else "–",
                    f"{b:.2f}" if b is not None else "–",
                    f"{ratio:.3f}" if ratio is not None else "–",
                    change,
                ]
            )
        parts += [
            f"{render.escape(toolchain)}:",
            "",
            render.markdown_table(
                ["measurement", "deliverable", "base", "new", "new/base", "change"],
                table,
                right=(2, 3, 4),
            ),
        ]
    return "\n".join(parts)


def slower_than(rows, percent):
    """The rows that got slower by more than percent."""
    return [
        row
        for row in rows
        if row[3] is not None and row[4] == "slower" and (row[3] - 1) * 100 > percent
    ]


def merge_text(documents, names):
    """A report of several results files side by side: a table per
    toolchain, a row per measurement and deliverable, a column per file."""
    parts = ["# tavik: results side by side", ""]
    for number, (document, name) in enumerate(zip(documents, names), start=1):
        context = document["context"]
        machine = context.get("machine") or {}
        parts.append(
            render.escape(
                f"- {number}: {name}: host {context.get('host', '?')}, {machine.get('model', '?')},"
                f" {context.get('date', '?')}, commit {(context.get('commit') or '?')[:12]}"
            )
        )
    parts += [
        "",
        "Each cell: clocks per element, the minimum over that file's runs; – where the file"
        " has none.",
        "",
    ]
    found = [figures(document) for document in documents]
    keys = sorted(set().union(*found), key=order)
    for toolchain in dict.fromkeys(key[0] for key in keys):
        rows = [
            [render.escape(parse.short_label(label)), render.escape(deliverable)]
            + [
                f"{min(f[(t, deliverable, label)]):.2f}" if (t, deliverable, label) in f else "–"
                for f in found
            ]
            for t, deliverable, label in keys
            if t == toolchain
        ]
        parts += [
            f"## {render.escape(toolchain)}",
            "",
            render.markdown_table(
                ["measurement", "deliverable"] + [str(n) for n in range(1, len(found) + 1)],
                rows,
                right=range(2, len(found) + 2),
            ),
        ]
    return "\n".join(parts)

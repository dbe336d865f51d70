"""The six deliverables and what each is built with, as the exe tests expect
them. usage: from deliverables import DELIVERABLES, PLANS"""

import collections

Deliverable = collections.namedtuple(
    "Deliverable", "plan introduction runtime target gated manifest"
)

DELIVERABLES = {
    "tavik": Deliverable("basic", True, "static", "baseline", False, True),
    "tavik-dyn": Deliverable("basic", False, "shared", "baseline", False, True),
    "tavik-dyn-avx": Deliverable("basic", False, "shared", "avx", False, True),
    "tavik-ext": Deliverable("extended", False, "shared", "baseline", False, False),
    "tavik-ext-sse42": Deliverable("extended", False, "shared", "sse42", True, False),
    "tavik-ext-avx": Deliverable("extended", False, "shared", "avx", True, False),
}

# (label, kernel) in the order of each plan.
BASIC_PLAN = [
    ("_abs64 Unroll: default   :", "sum_abs64"),
    ("absx64 Unroll: default   :", "sum_absx64"),
    ("abs    Unroll: default   :", "sum_abs"),
    ("absx   Unroll: default   :", "sum_absx"),
]
EXTENDED_PLAN = BASIC_PLAN + [
    ("_abs64 Unroll(0)         :", "sum_abs64_unroll0"),
    ("absx64 Unroll(0)         :", "sum_absx64_unroll0"),
    ("abs    Unroll(0)         :", "sum_abs_unroll0"),
    ("absx   Unroll(0)         :", "sum_absx_unroll0"),
    ("_abs64 Unroll(0) novector:", "sum_abs64_novector"),
    ("absx64 Unroll(0) novector:", "sum_absx64_novector"),
    ("abs    Unroll(0) novector:", "sum_abs_novector"),
    ("absx   Unroll(0) novector:", "sum_absx_novector"),
]
PLANS = {"basic": BASIC_PLAN, "extended": EXTENDED_PLAN}

WARMUP_MESSAGE = "Kern fuer Turbo Mode ein paar s hochfahren"
START_MESSAGE = "ok, Messung startet"

# Each deliverable's measurement twin (in the build's measure/ folder) and the
# status with which a twin refuses a processor.
TWINS = {name: "twin" + name.removeprefix("tavik") for name in DELIVERABLES}
TWIN_REFUSED_STATUS = 3

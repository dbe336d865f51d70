"""The six deliverables and what each is built with, as the exe tests expect
them. usage: from deliverables import DELIVERABLES, PLANS"""

import collections

from product_tables import MEASUREMENTS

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
PLANS = {
    plan: [(m["label"], m["kernel"]) for m in measurements]
    for plan, measurements in MEASUREMENTS.items()
}

WARMUP_MESSAGE = "Kern fuer Turbo Mode ein paar s hochfahren"
START_MESSAGE = "ok, Messung startet"

# Each deliverable's measurement twin (in the build's measure/ folder) and the
# status with which a twin refuses a processor.
TWINS = {name: "twin" + name.removeprefix("tavik") for name in DELIVERABLES}
TWIN_REFUSED_STATUS = 3

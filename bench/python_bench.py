#!/usr/bin/env python3
"""The cost of one Python log call: quenz active and inactive next to the standard logging.

    PYTHONPATH=build/python python3 bench/python_bench.py

Standard output goes to /dev/null for every case; each figure is the best of 7 rounds.
"""
import logging
import os
import sys
import timeit

os.environ.setdefault("QUENZ_COLOR", "OFF")
null = os.open(os.devnull, os.O_WRONLY)
report = os.fdopen(os.dup(1), "w")
os.dup2(null, 1)

import quenz  # noqa: E402  (after standard output is redirected)

logger = logging.getLogger("bench")
logger.propagate = False
logger.addHandler(logging.StreamHandler(sys.stdout))
logger.setLevel(logging.INFO)
sys.stdout = open(1, "w", closefd=False)

# logging through quenz, as quenz.basic_config() sets it up: a DEBUG record is dropped by
# logging's own level, which follows quenz's threshold (WARN: INFO and above).
through = logging.getLogger("through")
through.propagate = False
through.addHandler(quenz.Handler())
through.setLevel(logging.INFO)

N = 50000
cases = [
    ("quenz.warn, active", lambda: quenz.warn("bench", "value 42")),
    ("logging.warning, StreamHandler", lambda: logger.warning("value %d", 42)),
    ("quenz.info, active", lambda: quenz.info("bench", "value 42")),
    ("quenz.debug, inactive", lambda: quenz.debug("bench", "value 42")),
    ("logging.info, StreamHandler", lambda: logger.info("value %d", 42)),
    ("logging.debug, inactive", lambda: logger.debug("value %d", 42)),
    ("logging.info via quenz.Handler", lambda: through.info("value %d", 42)),
    ("logging.debug via quenz.Handler", lambda: through.debug("value %d", 42)),
]
# Rounds over every case in turn, so that a busy spell of the machine weighs on each alike;
# each figure is a case's best round.
best = {name: float("inf") for name, _ in cases}
for _ in range(7):
    for name, call in cases:
        best[name] = min(best[name], timeit.timeit(call, number=N) / N)
for name, _ in cases:
    report.write(f"{name:32} {best[name] * 1e9:8.0f} ns\n")
ratio = best["quenz.warn, active"] / best["logging.warning, StreamHandler"]
report.write(f"quenz.warn / logging.warning: {ratio:.2f}\n")
report.flush()

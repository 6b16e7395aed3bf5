#!/usr/bin/env bash
# Renders docs/view.png: a real job (examples/train_job.c, 16 ranks under Open MPI's mpirun,
# rank 11 crashing) drawn by `python3 -m quenz view`, its crash report opened with a click, in
# headless Chromium. Needs Open MPI and chromium; run from the repository root after building.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QUENZ_TIME=$(date +%s%3N) QUENZ_CRASH=ON QUENZ_COLOR=OFF QUENZ_FILE="$work/rank-%r.log" \
  mpirun --oversubscribe --allow-run-as-root -np 16 build/examples/quenz_train_job \
  >/dev/null 2>&1 || true  # the job dies of rank 11's crash, as it is meant to
PYTHONPATH=build/python python3 -m quenz view "$work"/rank-*.log -o "$work/job.html"
PYTHONPATH=tests/python python3 - "$work/job.html" docs/view.png <<'PY'
import sys
from browser import Browser
with Browser(width=1200, height=700) as browser:
    browser.open(sys.argv[1])
    browser.evaluate('document.querySelector("#reports button").click()')
    browser.screenshot(sys.argv[2])
PY

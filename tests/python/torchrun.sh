#!/usr/bin/env bash
# A real torchrun job of four ranks on this machine: each logs from Python, through logging and
# from native code into one QUENZ_FILE. Every line is whole, carries its [rank/4], and all
# count from one time origin, exported before the launcher.
# Usage: torchrun.sh PYTHONPATH     (exit 77: torchrun missing, test skipped)
set -euo pipefail
command -v torchrun >/dev/null || { echo "SKIPPED: no torchrun (install python3-torch)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONPATH=$1 QUENZ_FILE=$work/job.log QUENZ_COLOR=OFF
QUENZ_TIME=$(( $(date +%s%3N) - 5000 ))
export QUENZ_TIME
# Debian's torchrun needs its output options spelled out, or it stops before any worker.
timeout 300 torchrun --standalone --nproc_per_node=4 --tee 1 --redirects 2 --log_dir "$work/logs" \
  "$(dirname "$0")/torch_worker.py" >/dev/null
cat "$QUENZ_FILE"

fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(wc -l <"$QUENZ_FILE")" -eq 16 ] || fail "expected 16 lines"
for rank in 0 1 2 3; do
  for line in "\[py\] torch_worker \(8\) +python line of rank $rank" \
              "\[train\] torch_worker \(10\) +logging line of rank $rank" \
              "\[train\] torch_worker \(10\) +its second line" \
              "\[native\] kernels \(7\) +native line of rank $rank"; do
    grep -qE "^\[$rank/4\]\[WARN \]\[ *[0-9.]+\]$line\$" "$QUENZ_FILE" || fail "rank $rank: $line"
  done
done
# One origin: every elapsed time counts from the exported start, 5 s before the launch.
awk -F'[][]' '{ if ($6 < 5.0 || $6 > 295.0) bad = 1 } END { exit bad }' "$QUENZ_FILE" ||
  fail "a rank counts from another origin"
echo "torchrun: four ranks, Python and native lines, one file, one time origin"

#!/usr/bin/env bash
# Runs the probe as a four-rank job under a real launcher and checks what every rank saw:
# its rank of 4 in the header and through the accessors, and one time origin for all.
# Usage: launchers.sh openmpi|hydra PROBE     (exit 77: launcher missing, test skipped)
set -euo pipefail
kind=$1
probe=$2
case "$kind" in
  openmpi) launcher=$(command -v mpirun.openmpi || true)
           args=(--allow-run-as-root --oversubscribe -np 4) ;;
  hydra)   launcher=$(command -v mpiexec.hydra || true)
           args=(-n 4) ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac
if [ -z "$launcher" ]; then
  echo "SKIPPED: no $kind launcher on this machine (install openmpi-bin or mpich)"
  exit 77
fi

# A start 5 s in the past, exported before the launcher: every rank counts from it.
start=$(( $(date +%s%3N) - 5000 ))
out=$(QUENZ_TIME=$start QUENZ_COLOR=OFF timeout 120 "$launcher" "${args[@]}" \
        "$probe" log 2 job src/mpi/job.c 7 "rank %d up")
echo "$out"

fail() { echo "FAILED: $*" >&2; exit 1; }
for rank in 0 1 2 3; do
  grep -qxF "level=3 color=0 file=(null) local=$rank/4 global=$rank/4 time=$start" <<<"$out" ||
    fail "rank $rank's settings"
  line=$(grep -F "[$rank/4][INFO ][" <<<"$out") || fail "rank $rank's log line"
  seconds=$(sed -E 's/^\[[0-9]+\/4\]\[INFO \]\[ *([0-9.]+)\].*/\1/' <<<"$line")
  awk -v s="$seconds" 'BEGIN { exit !(s >= 5.0 && s < 65.0) }' ||
    fail "rank $rank counts from another origin: $seconds s"
  grep -qF "[job] job (7)" <<<"$line" && grep -qF "rank $rank up" <<<"$line" ||
    fail "rank $rank's header: $line"
done
[ "$(grep -c '\]\[INFO \]\[' <<<"$out")" -eq 4 ] || fail "expected four log lines"
echo "four ranks under $kind, one time origin"

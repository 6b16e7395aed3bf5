#!/usr/bin/env bash
# Runs the probe as a four-rank job under a real launcher and checks what every rank saw:
# its rank of 4 in the header and through the accessors, and one time origin for all; then a
# file per rank through QUENZ_FILE's %r. Then a job whose rank 2 crashes mid-burst with the
# crash report on: the shared log file holds every message logged before the crash, rank 2's
# report with its stack and, where the launcher stops the other ranks with SIGTERM (Open MPI),
# a termination line from each.
# Usage: launchers.sh openmpi|hydra PROBE     (exit 77: launcher missing, test skipped)
set -euo pipefail
. "$(dirname "$0")/hydra.sh"
kind=$1
probe=$2
run=()  # what runs the probe: itself, or through `linger` under Hydra
case "$kind" in
  openmpi) package=openmpi-bin
           launcher=$(command -v mpirun.openmpi || true)
           args=(--allow-run-as-root --oversubscribe -np 4) ;;
  hydra)   package=mpich
           launcher=$(command -v mpiexec.hydra || true)
           args=(-n 4)
           run=("${linger[@]}") ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac
if [ -z "$launcher" ]; then
  echo "SKIPPED: no $kind launcher on this machine (install $package)"
  exit 77
fi

# A start 5 s in the past, exported before the launcher: every rank counts from it.
start=$(( $(date +%s%3N) - 5000 ))
out=$(QUENZ_TIME=$start QUENZ_COLOR=OFF timeout 120 "$launcher" "${args[@]}" \
        ${run[@]+"${run[@]}"} "$probe" log 2 job src/mpi/job.c 7 "rank %d up")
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

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A file per rank: each rank's line in its own file, and nothing else there.
QUENZ_FILE="$dir/rank-%r.log" QUENZ_COLOR=OFF timeout 120 "$launcher" "${args[@]}" \
  ${run[@]+"${run[@]}"} "$probe" log 2 job src/mpi/job.c 7 "rank %d up" >/dev/null
for rank in 0 1 2 3; do
  got=$(cat "$dir/rank-$rank.log" 2>/dev/null || true)
  grep -qE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[job\] job \(7\) +rank $rank up$" <<<"$got" &&
    [ "$(wc -l <<<"$got")" -eq 1 ] || fail "rank $rank's own file: $got"
done
[ "$(ls "$dir" | wc -l)" -eq 4 ] || fail "files other than the four ranks': $(ls "$dir")"
echo "a file per rank under $kind"

if [ "${QUENZ_SANITIZED:-0}" = 1 ]; then
  echo "the crashing rank is left out: the sanitizer owns the fatal signals"
  exit 0
fi

# Open MPI's default sends SIGKILL right after SIGTERM, before a rank's handler can run: the
# The setting docs/crash-report.md gives the ranks their grace. Hydra sends SIGKILL alone: only rank 2 is kept.
# No `linger` here: the ranks do not end at once, and Hydra would kill the shell, not the probe.
crash_args=("${args[@]}")
ranks_kept=(2)
if [ "$kind" = openmpi ]; then
  crash_args=(--mca odls_base_sigkill_timeout 3 "${args[@]}")
  ranks_kept=(0 1 2 3)
fi
mkdir "$dir/marks"
PROBE_SYNC_DIR="$dir/marks" QUENZ_CRASH=ON QUENZ_COLOR=OFF QUENZ_FILE="$dir/job.log" \
  timeout 120 "$launcher" "${crash_args[@]}" "$probe" die-on-rank 2 300 >"$dir/out" 2>&1 || true
log=$(cat "$dir/job.log")

for rank in "${ranks_kept[@]}"; do
  got=$(grep -cE "^\[$rank/4\]\[WARN \]\[[ 0-9.]+\]\[die\] .*@m[0-9]+$" <<<"$log" || true)
  [ "$got" -eq 300 ] || fail "rank $rank: $got of 300 messages in the log file"
done
grep -qE '^\[2/4\]\[ERROR\].*\[crash\] +SIGSEGV \(segmentation fault\) at address 0x10' <<<"$log" ||
  fail "no crash report from rank 2: $(tail -n 5 <<<"$log")"
grep -qE '^\[2/4\]\[ERROR\].*\[crash\] +#0 0x[0-9a-f]+ quenz_probe_segv\+0x' <<<"$log" ||
  fail "rank 2's report has no frame of the crashing function"
if [ "$kind" = openmpi ]; then
  for rank in 0 1 3; do
    grep -qE "^\[$rank/4\]\[ERROR\].*\[crash\] +terminated by SIGTERM" <<<"$log" ||
      fail "rank $rank has no termination line"
  done
fi
echo "rank 2 crashed under $kind: its report and every earlier message are in the log file"

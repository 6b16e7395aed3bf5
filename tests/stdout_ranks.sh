#!/usr/bin/env bash
# QUENZ_STDOUT_RANKS=0 under a real four-rank launcher with one shared QUENZ_FILE: standard
# output holds rank 0's lines and every rank's ERROR, the file every line of every rank, whole.
# Open MPI's merged standard output tears lines of any program, so there each rank's own
# output is read (--output-filename).
# Usage: stdout_ranks.sh openmpi|hydra PROBE     (exit 77: launcher missing, test skipped)
set -euo pipefail
. "$(dirname "$0")/hydra.sh"
kind=$1
probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/job.log
export QUENZ_STDOUT_RANKS=0 QUENZ_FILE=$log QUENZ_COLOR=OFF QUENZ_TIME=0
case "$kind" in
  openmpi)
    launcher=$(command -v mpirun.openmpi || true)
    [ -n "$launcher" ] || { echo "SKIPPED: no Open MPI mpirun (install openmpi-bin)"; exit 77; }
    timeout 120 "$launcher" --allow-run-as-root --oversubscribe -np 4 \
      -x QUENZ_STDOUT_RANKS -x QUENZ_FILE -x QUENZ_COLOR -x QUENZ_TIME \
      --output-filename "$work/out" "$probe" ranks 50 >/dev/null
    out=$(cat "$work"/out/1/rank.*/stdout) ;;
  hydra)
    launcher=$(command -v mpiexec.hydra || true)
    [ -n "$launcher" ] || { echo "SKIPPED: no Hydra mpiexec (install mpich)"; exit 77; }
    out=$(timeout 120 "$launcher" -n 4 "${linger[@]}" "$probe" ranks 50) ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac

fail() { echo "FAILED: $*" >&2; exit 1; }
line='^\[([0-3])/4\]\[(WARN |ERROR)\]\[ *[0-9.]+\]\[ranks\] probe \(2[23]\) +@r\1(m[0-9]+|error)$'
messages=$(grep -v '^level=' <<<"$out")
[ "$(grep -cE "$line" <<<"$messages")" -eq "$(wc -l <<<"$messages")" ] || fail "a torn line on stdout"
[ "$(grep -c '^\[0/4\]\[WARN ' <<<"$messages")" -eq 50 ] || fail "rank 0's lines on stdout"
[ "$(grep -c '^\[[1-3]/4\]\[WARN ' <<<"$messages" || true)" -eq 0 ] || fail "other ranks' WARN lines on stdout"
[ "$(grep -c '\]\[ERROR\]\[' <<<"$messages")" -eq 4 ] || fail "one ERROR line of every rank on stdout"
[ "$(grep -cE "$line" "$log")" -eq 204 ] || fail "the file holds $(grep -cE "$line" "$log") whole lines, not 204"
[ "$(wc -l <"$log")" -eq 204 ] || fail "a torn line in the file"
echo "QUENZ_STDOUT_RANKS=0 under $kind: stdout has rank 0 and every ERROR, the file every line"

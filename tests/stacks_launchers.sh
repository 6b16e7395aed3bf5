#!/usr/bin/env bash
# A real four-rank MPI job that hangs: ranks 0-2 wait in MPI_Barrier while rank 3 is elsewhere
# (tests/mpi/hang.c) for HANG_SECONDS. With QUENZ_STACKS_QUIET=3 every rank reports its stacks
# into the shared log file, and `python3 -m quenz stacks` names rank 3 as the odd one. The job
# then ends on its own: the reports stopped no rank.
# Usage: stacks_launchers.sh openmpi|hydra BUILD_DIR SOURCE_DIR
#        (exit 77: the MPI compiler or launcher missing, or a sanitized build)
set -euo pipefail
. "$(dirname "$0")/hydra.sh"
kind=$1
build=$2
source=$3
skip() { echo "SKIPPED: $*"; exit 77; }
run=()
case "$kind" in
  openmpi) packages="openmpi-bin and libopenmpi-dev"
           compiler=$(command -v mpicc.openmpi || true)
           launcher=$(command -v mpirun.openmpi || true)
           args=(--allow-run-as-root --oversubscribe -np 4) ;;
  hydra)   packages="mpich and libmpich-dev"
           compiler=$(command -v mpicc.mpich || true)
           launcher=$(command -v mpiexec.hydra || true)
           args=(-n 4)
           run=("${linger[@]}") ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac
[ -n "$compiler" ] && [ -n "$launcher" ] ||
  skip "no $kind compiler and launcher on this machine (install $packages)"
[ "${QUENZ_SANITIZED:-0}" = 1 ] && skip "an MPI program cannot link the sanitized library"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/job.log" ] && cat "$work/job.log" >&2; exit 1; }

"$compiler" -g -O1 -o "$work/hang" "$source/tests/mpi/hang.c" -I"$source/src" -L"$build" \
  -lquenz -Wl,-rpath,"$build"

start=$(date +%s)
QUENZ_STACKS_QUIET=3 HANG_SECONDS=8 QUENZ_FILE="$work/job.log" QUENZ_COLOR=OFF \
  timeout 120 "$launcher" "${args[@]}" ${run[@]+"${run[@]}"} "$work/hang" >"$work/out" 2>&1 ||
  { cat "$work/out" >&2; fail "the job did not end well"; }
echo "the job took $(( $(date +%s) - start )) s"

for rank in 0 1 2 3; do
  grep -qE "^\[$rank/4\]\[WARN \]\[ *[0-9.]+\]\[stacks\] +stacks of [0-9]+ threads?: nothing logged for 3 s$" \
    "$work/job.log" || fail "rank $rank did not report"
  grep -qE "^\[$rank/4\]\[INFO \].* rank $rank past the barrier$" "$work/job.log" ||
    fail "rank $rank did not go on after its report"
done
grep -qE "^\[3/4\]\[WARN \].*\[stacks\] +#[0-9]+ 0x[0-9a-f]+ quenz_hang_skips_the_barrier\+0x" \
  "$work/job.log" || fail "rank 3's stack does not name where it is"

# The grouping command, from the sources alone: no library needed.
grouped=$(PYTHONPATH="$source/python" QUENZ_LIBRARY=/nonexistent python3 -m quenz stacks "$work/job.log")
echo "$grouped"
summary=$(tail -n 1 <<<"$grouped")
[ "$summary" = "Most ranks, 0-2 (3 of 4), wait in MPI_Barrier (called from main); rank 3 is elsewhere: in quenz_hang_skips_the_barrier." ] ||
  fail "the summary: $summary"
echo "$kind: every rank reported, and quenz stacks names rank 3"

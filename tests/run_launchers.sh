#!/usr/bin/env bash
# quenz-run under a real launcher: four ranks, each run as `quenz-run bash rank.sh`, print long
# lines, log through quenz, and rank 2 kills itself with SIGKILL. The shared log file holds every
# printed line once, whole, with its rank's header; each rank's quenz message once; rank 2's
# "killed by SIGKILL" line; and merge reads it all in one time order.
# Then, where the MPI compiler is installed too, `quenz-run --mpi` preloads the MPI layer of the
# program's MPI: its MPI_Abort is logged.
# Usage: run_launchers.sh openmpi|hydra QUENZ_RUN RUN_HOST SOURCE_DIR
#        (exit 77: the launcher missing, or a sanitized build)
set -euo pipefail
. "$(dirname "$0")/hydra.sh"
kind=$1
quenz_run=$2
host=$3
source=$4
skip() { echo "SKIPPED: $*"; exit 77; }
run=()
case "$kind" in
  openmpi) package=openmpi-bin
           launcher=$(command -v mpirun.openmpi || true)
           compiler=$(command -v mpicc.openmpi || true)
           args=(--allow-run-as-root --oversubscribe -np 4) ;;
  hydra)   package=mpich
           launcher=$(command -v mpiexec.hydra || true)
           compiler=$(command -v mpicc.mpich || true)
           args=(-n 4)
           run=("${linger[@]}") ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac
[ -n "$launcher" ] || skip "no $kind launcher on this machine (install $package)"
[ "${QUENZ_SANITIZED:-0}" = 1 ] && skip "a sanitized library cannot be preloaded"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/job.log" ] && cat "$work/job.log" >&2; exit 1; }
cat >"$work/rank.sh" <<'SCRIPT'
rank=${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-}}
long=$(printf 'x%.0s' $(seq 1 3000))
for i in $(seq 1 100); do echo "rank $rank line $i $long"; done
echo "rank $rank to stderr" >&2
"$RUN_HOST" logs
touch "$MARKS/done-$rank"
if [ "$rank" = 2 ]; then
  # Its death ends the job (the launcher stops the others): the others have printed first.
  for _ in $(seq 600); do [ "$(ls "$MARKS" | wc -l)" -eq 4 ] && break; sleep 0.05; done
  echo "rank 2 ends itself"
  kill -KILL $$
fi
sleep 5  # stopped by the launcher once rank 2 is gone
SCRIPT
mkdir "$work/marks"

RUN_HOST=$host MARKS="$work/marks" QUENZ_FILE="$work/job.log" QUENZ_COLOR=OFF QUENZ_STREAM=none \
  timeout 120 "$launcher" "${args[@]}" ${run[@]+"${run[@]}"} "$quenz_run" bash "$work/rank.sh" \
  >"$work/out" 2>&1 || true  # the launcher reports rank 2's end as a failure

header='^\[[0-3]/4\]\[(ERROR|WARN |INFO |DEBUG)\]\[ *[0-9.]+\]\[[a-z]+\] '
torn=$(grep -cvE "$header" "$work/job.log" || true)
[ "$torn" -eq 0 ] || fail "$torn lines without a whole header"
for rank in 0 1 2 3; do
  lines=$(grep -cE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[stdout\] bash +rank $rank line [0-9]+ x{3000}$" "$work/job.log" || true)
  [ "$lines" -eq 100 ] || fail "rank $rank: $lines of its 100 printed lines"
  grep -qE "^\[$rank/4\]\[WARN \]\[ *[0-9.]+\]\[stderr\] bash +rank $rank to stderr$" "$work/job.log" ||
    fail "rank $rank's standard error"
  [ "$(grep -cE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[app\] run_host \([0-9]+\) +logged$" "$work/job.log")" -eq 1 ] ||
    fail "rank $rank's quenz message, once"
  [ "$(grep -c "logged" "$work/job.log")" -eq 4 ] || fail "a quenz message inside a captured line"
done
grep -qE '^\[2/4\]\[INFO \]\[ *[0-9.]+\]\[stdout\] bash +rank 2 ends itself$' "$work/job.log" ||
  fail "rank 2's last printed line"
grep -qE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[run\] bash +killed by SIGKILL \(signal 9\) after [0-9.]+ s, peak memory ' \
  "$work/job.log" || fail "rank 2's end line"

# merge: captured and logged lines in one time order.
PYTHONPATH="$source/python" python3 -m quenz merge "$work/job.log" >"$work/merged"
[ "$(wc -l <"$work/merged")" -eq "$(wc -l <"$work/job.log")" ] || fail "merge lost lines"
sed -E 's/^\[[0-9]+\/4\]\[[A-Z ]+\]\[ *([0-9.]+)\].*/\1/' "$work/merged" >"$work/times"
sort -c -n "$work/times" || { cut -c1-100 "$work/merged" >&2; fail "merge's order"; }
echo "$kind: four ranks under quenz-run, every line whole and once, rank 2's SIGKILL said"

[ -n "$compiler" ] || { echo "no $kind compiler: --mpi not tried"; exit 0; }
build=$(dirname "$(dirname "$(dirname "$quenz_run")")")
"$compiler" -g -O1 -o "$work/ending" "$source/tests/mpi/ending.c" -I"$source/src" -L"$build" \
  -lquenz -Wl,-rpath,"$build"
for option in --mpi ""; do
  rm -f "$work/job.log"
  QUENZ_FILE="$work/job.log" QUENZ_COLOR=OFF QUENZ_STREAM=none timeout 120 "$launcher" \
    "${args[@]}" ${run[@]+"${run[@]}"} "$quenz_run" $option "$work/ending" abort 10 \
    >"$work/out" 2>&1 || true
  aborted=$(grep -cE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[mpi\] +MPI_Abort\(MPI_COMM_WORLD, 3\) called' \
    "$work/job.log" || true)
  if [ -n "$option" ]; then
    [ "$aborted" -eq 1 ] || { cat "$work/out" >&2; fail "--mpi: no MPI_Abort line"; }
  else
    [ "$aborted" -eq 0 ] || fail "an MPI_Abort line without --mpi"
  fi
done
echo "$kind: --mpi preloads the layer of the program's MPI"

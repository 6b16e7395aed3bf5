#!/usr/bin/env bash
# A real one-node Slurm: `srun -n 4` gives every task its rank of 4 (also with --mpi=pmi2),
# while a program run straight from a batch script or an salloc shell stays a single process.
# Then jobs that die with the crash report on (see below).
# Last, with QUENZ_RUN given, quenz-run under srun.
# Usage: slurm.sh PROBE [QUENZ_RUN]     (exit 77: Slurm missing, not root, or its daemons do not start)
set -euo pipefail
probe=$1
quenz_run=${2:-}
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in slurmctld slurmd srun sbatch salloc sinfo; do
  command -v "$tool" >/dev/null || skip "no $tool (install slurm-wlm)"
done
[ "$(id -u)" -eq 0 ] || skip "Slurm's daemons run as root here"

work=$(mktemp -d)
host=$(hostname -s)
port=$(( 20000 + RANDOM % 20000 ))
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=quenztest
SlurmctldHost=$host
SlurmctldPort=$port
SlurmdPort=$(( port + 1 ))
AuthType=auth/none
CredType=cred/none
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmdParameters=config_overrides
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=$host CPUs=4 State=UNKNOWN
PartitionName=quenz Nodes=$host Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
# SIGKILL two seconds after SIGTERM, for a job whose ranks do not end on SIGTERM.
KillWait=2
CONF
mkdir -p "$work/state" "$work/spool"
stop() {
  for daemon in slurmd slurmctld; do
    [ -f "$work/$daemon.pid" ] && kill "$(cat "$work/$daemon.pid")" 2>/dev/null || true
  done
  sleep 1
  rm -rf "$work"
}
trap stop EXIT
slurmctld -f "$SLURM_CONF" || skip "slurmctld does not start"
slurmd -f "$SLURM_CONF" || skip "slurmd does not start"
for _ in $(seq 50); do
  sinfo -h -o %t 2>/dev/null | grep -qx idle && break
  sleep 0.2
done
sinfo -h -o %t | grep -qx idle || skip "the node did not come up: $(tail -n 3 "$work/slurmd.log")"

fail() { echo "FAILED: $*" >&2; exit 1; }
export QUENZ_COLOR=OFF
QUENZ_TIME=$(date +%s%3N)
export QUENZ_TIME

for mpi in none pmi2; do
  out=$(timeout 60 srun --mpi=$mpi -n 4 "$probe" log 2 job src/job.c 7 "rank %d up")
  echo "srun --mpi=$mpi -n 4:"
  echo "$out"
  for rank in 0 1 2 3; do
    grep -qxF "level=3 color=0 file=(null) local=$rank/4 global=$rank/4 time=$QUENZ_TIME" <<<"$out" ||
      fail "task $rank's settings under --mpi=$mpi"
    grep -qE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[job\] job \(7\) +rank $rank up$" <<<"$out" ||
      fail "task $rank's line under --mpi=$mpi"
  done
done

# A file per rank, and a file per node (one node here: all four ranks in it).
QUENZ_FILE="$work/rank-%r.log" timeout 60 srun -n 4 "$probe" log 2 job src/job.c 7 "rank %d up" >/dev/null
QUENZ_FILE="$work/node-%h.log" timeout 60 srun -n 4 "$probe" log 2 job src/job.c 7 "rank %d up" >/dev/null
for rank in 0 1 2 3; do
  grep -qE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[job\] job \(7\) +rank $rank up$" "$work/rank-$rank.log" &&
    [ "$(wc -l <"$work/rank-$rank.log")" -eq 1 ] || fail "task $rank's own file"
  grep -qE "^\[$rank/4\]\[INFO \].* rank $rank up$" "$work/node-$host.log" || fail "task $rank in the node's file"
done
[ "$(wc -l <"$work/node-$host.log")" -eq 4 ] || fail "the node's file holds other lines"
echo "srun: a file per rank and a file per node"

# Not through srun: the batch script's and salloc's shells are one process each.
cat >"$work/batch.sh" <<BATCH
#!/bin/bash
"$probe" log 2 job src/job.c 7 "alone %d"
BATCH
sbatch -n 2 -o "$work/batch.out" --wait "$work/batch.sh" >/dev/null
out=$(cat "$work/batch.out")
echo "a batch script, run directly:"
echo "$out"
grep -qxF "level=3 color=0 file=(null) local=0/1 global=0/1 time=$QUENZ_TIME" <<<"$out" ||
  fail "the batch script's program is not a single process"
grep -qE "^\[INFO \]\[ *[0-9.]+\]\[job\] job \(7\) +alone 0$" <<<"$out" || fail "the batch line"
out=$(timeout 60 salloc -n 2 "$probe" log 2 job src/job.c 7 "alone %d" 2>/dev/null)
echo "salloc, run directly:"
echo "$out"
grep -qxF "level=3 color=0 file=(null) local=0/1 global=0/1 time=$QUENZ_TIME" <<<"$out" ||
  fail "salloc's program is not a single process"
echo "Slurm: four ranks through srun, one process outside it"

# With the crash report on, nothing a rank logged is lost when the job dies: rank 2 crashes
# mid-burst and `srun -K` stops the others with SIGTERM; then `scancel` ends a job whose four
# ranks are all alive. Each rank's messages, and its report or termination line, reach the file.
check_job() {  # LOG MESSAGES CRASHED-RANK (none: all four were terminated)
  local rank got
  for rank in 0 1 2 3; do
    got=$(grep -cE "^\[$rank/4\]\[WARN \]\[[ 0-9.]+\]\[die\] .*@m[0-9]+$" "$1" || true)
    [ "$got" -eq "$2" ] || fail "rank $rank: $got of $2 messages in the log file"
    if [ "$rank" = "$3" ]; then
      grep -qE "^\[$rank/4\]\[ERROR\].*\[crash\] +SIGSEGV \(segmentation fault\)" "$1" &&
        grep -qE "^\[$rank/4\]\[ERROR\].*\[crash\] +#0 0x[0-9a-f]+ quenz_probe_segv\+0x" "$1" ||
        fail "rank $rank's crash report: $(grep -F "[$rank/4][ERROR]" "$1" || true)"
    else
      grep -qE "^\[$rank/4\]\[ERROR\].*\[crash\] +terminated by SIGTERM" "$1" ||
        fail "rank $rank has no termination line"
    fi
  done
}
mkdir "$work/marks"
if [ "${QUENZ_SANITIZED:-0}" = 1 ]; then
  echo "the crashing rank is left out: the sanitizer owns the fatal signals"
else
  PROBE_SYNC_DIR="$work/marks" QUENZ_CRASH=ON QUENZ_FILE="$work/crash.log" \
    timeout 60 srun -K -n 4 "$probe" die-on-rank 2 300 >"$work/crash.out" 2>&1 || true
  check_job "$work/crash.log" 300 2
  echo "srun -K: rank 2's report, the others' termination lines, every message"
fi

# Until all four ranks of a running step have left their mark (at most 30 s).
wait_for_marks() {
  for _ in $(seq 300); do
    [ "$(ls "$work/marks" | wc -l)" -eq 4 ] && break
    sleep 0.1
  done
}

# No rank 9: all four log, leave their marks and wait for the job's end.
rm -rf "$work/marks" && mkdir "$work/marks"
PROBE_SYNC_DIR="$work/marks" QUENZ_CRASH=ON QUENZ_FILE="$work/cancel.log" \
  timeout 60 srun -J quenz-cancel -n 4 "$probe" die-on-rank 9 300 >"$work/cancel.out" 2>&1 &
srun_pid=$!
wait_for_marks
scancel --name quenz-cancel
wait "$srun_pid" || true
check_job "$work/cancel.log" 300 none
echo "scancel: every rank's termination line and every message"

# Ranks that do not end on SIGTERM are killed KillWait later: with QUENZ_WRITE_OUT=0.2 every
# message logged before the window reaches the file, though no call followed the burst.
rm -rf "$work/marks" && mkdir "$work/marks"
PROBE_SYNC_DIR="$work/marks" PROBE_IGNORE_SIGTERM=1 QUENZ_WRITE_OUT=0.2 \
  QUENZ_FILE="$work/killed.log" \
  timeout 60 srun -J quenz-killed -n 4 "$probe" die-on-rank 9 300 >"$work/killed.out" 2>&1 &
srun_pid=$!
wait_for_marks
sleep 0.5  # past the window
scancel --name quenz-killed
wait "$srun_pid" || true
for rank in 0 1 2 3; do
  got=$(grep -cE "^\[$rank/4\]\[WARN \]\[[ 0-9.]+\]\[die\] .*@m[0-9]+$" "$work/killed.log" || true)
  [ "$got" -eq 300 ] || fail "rank $rank: $got of 300 messages reached the file before SIGKILL"
done
grep -q "terminated by" "$work/killed.log" && fail "a rank that ignores SIGTERM was reported as ended by it"
echo "KillWait: SIGKILL after SIGTERM, and QUENZ_WRITE_OUT kept every message"

# The stack report on a signal: `scancel --signal=USR2` of a running step makes every rank log
# where it stands, and the ranks go on until the job is cancelled.
rm -rf "$work/marks" && mkdir "$work/marks"
PROBE_SYNC_DIR="$work/marks" QUENZ_STACKS_SIGNAL=USR2 QUENZ_FILE="$work/stacks.log" \
  timeout 60 srun -J quenz-stacks -n 4 "$probe" die-on-rank 9 5 >"$work/stacks.out" 2>&1 &
srun_pid=$!
wait_for_marks
scancel --signal=USR2 --name quenz-stacks
for _ in $(seq 100); do
  [ "$(grep -cE '\]\[stacks\] +thread [0-9]+ ".*" \(main\)$' "$work/stacks.log" 2>/dev/null)" -eq 4 ] && break
  sleep 0.1
done
sleep 0.5  # the reports' frames follow their thread's line
alive=$(kill -0 "$srun_pid" 2>/dev/null && echo yes || echo no)
scancel --name quenz-stacks
wait "$srun_pid" || true
[ "$alive" = yes ] || fail "the step ended on USR2"
for rank in 0 1 2 3; do
  grep -qE "^\[$rank/4\]\[WARN \].*\[stacks\] +stacks of [0-9]+ threads?: signal SIGUSR2, sent by process [0-9]+$" \
    "$work/stacks.log" || fail "rank $rank did not report on USR2: $(cat "$work/stacks.log")"
  grep -qE "^\[$rank/4\]\[WARN \].*\[stacks\] +#[0-9]+ 0x[0-9a-f]+ main\+0x" "$work/stacks.log" ||
    fail "rank $rank's report has no frame of main"
done
grouped=$(PYTHONPATH="$(dirname "$0")/../python" QUENZ_LIBRARY=/nonexistent python3 -m quenz stacks "$work/stacks.log")
echo "$grouped"
tail -n 1 <<<"$grouped" | grep -qE "^All 4 ranks stand at the same frames, innermost " ||
  fail "quenz stacks does not find the four ranks together"
echo "scancel --signal=USR2: every rank's stacks, and the step went on"

# quenz-run under srun: each task's printed lines with its rank, and a task's SIGKILL said.
if [ -n "$quenz_run" ] && [ "${QUENZ_SANITIZED:-0}" != 1 ]; then
  # Task 2 ends itself once every task has printed: its death may end the step.
  mkdir "$work/run-marks"
  RUN_MARKS=$work/run-marks QUENZ_FILE="$work/run.log" timeout 60 srun -n 4 "$quenz_run" bash -c \
    'echo "task $SLURM_PROCID prints"; touch "$RUN_MARKS/$SLURM_PROCID"
     if [ "$SLURM_PROCID" = 2 ]; then
       for _ in $(seq 600); do [ "$(ls "$RUN_MARKS" | wc -l)" -eq 4 ] && break; sleep 0.05; done
       kill -KILL $$
     fi
     exit 0' >"$work/run.out" 2>&1 || true
  for rank in 0 1 2 3; do
    grep -qE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[stdout\] bash +task $rank prints$" "$work/run.log" ||
      fail "task $rank's printed line under quenz-run: $(cat "$work/run.log")"
  done
  grep -qE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[run\] bash +killed by SIGKILL \(signal 9\)' "$work/run.log" ||
    fail "task 2's end line under quenz-run"
  echo "srun quenz-run: every task's lines, and task 2's SIGKILL said"
fi

#!/usr/bin/env bash
# A real torchrun job of four ranks on this machine: each logs from Python, through logging and
# from native code into one QUENZ_FILE. Every line is whole, carries its [rank/4], and all
# count from one time origin, exported before the launcher.
# Then jobs whose rank 2 raises an uncaught exception or crashes in a native extension.
# Last, with QUENZ_RUN given, quenz-run as the workers' program.
# Usage: torchrun.sh PYTHONPATH KERNEL [QUENZ_RUN]     (exit 77: torchrun missing, test skipped)
set -euo pipefail
command -v torchrun >/dev/null || { echo "SKIPPED: no torchrun (install python3-torch)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A single-node rendezvous on a free port: --standalone always takes port 29400, so two suites
# on one machine would meet there.
standalone() {
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  echo "--rdzv_backend=c10d --rdzv_endpoint=localhost:$port --rdzv_id=quenz-$$-$RANDOM --nnodes=1"
}
export PYTHONPATH=$1 QUENZ_FILE=$work/job.log QUENZ_COLOR=OFF
QUENZ_TIME=$(( $(date +%s%3N) - 5000 ))
export QUENZ_TIME
# Debian's torchrun needs its output options spelled out, or it stops before any worker.
timeout 300 torchrun $(standalone) --nproc_per_node=4 --tee 1 --redirects 2 --log_dir "$work/logs" \
  "$(dirname "$0")/torch_worker.py" >/dev/null
cat "$QUENZ_FILE"

fail() { echo "FAILED: $*" >&2; exit 1; }
[ "$(wc -l <"$QUENZ_FILE")" -eq 16 ] || fail "expected 16 lines"
for rank in 0 1 2 3; do
  for line in "\[py\] torch_worker \(35\) +python line of rank $rank" \
              "\[train\] torch_worker \(37\) +logging line of rank $rank" \
              "\[train\] torch_worker \(37\) +its second line" \
              "\[native\] kernels \(7\) +native line of rank $rank"; do
    grep -qE "^\[$rank/4\]\[WARN \]\[ *[0-9.]+\]$line\$" "$QUENZ_FILE" || fail "rank $rank: $line"
  done
done
# One origin: every elapsed time counts from the exported start, 5 s before the launch.
awk -F'[][]' '{ if ($6 < 5.0 || $6 > 295.0) bad = 1 } END { exit bad }' "$QUENZ_FILE" ||
  fail "a rank counts from another origin"
echo "torchrun: four ranks, Python and native lines, one file, one time origin"

# A file per rank: each holds its rank's four lines and nothing else.
QUENZ_FILE="$work/rank-%r.log" timeout 300 torchrun $(standalone) --nproc_per_node=4 --tee 1 \
  --redirects 2 --log_dir "$work/logs-per-rank" "$(dirname "$0")/torch_worker.py" >/dev/null
for rank in 0 1 2 3; do
  [ "$(grep -cE "^\[$rank/4\]\[WARN \]" "$work/rank-$rank.log")" -eq 4 ] &&
    [ "$(wc -l <"$work/rank-$rank.log")" -eq 4 ] || fail "rank $rank's own file"
done
echo "torchrun: a file per rank"

# Rank 2 raises an uncaught exception, with the crash report on: its traceback is in the
# shared file, every line under rank 2's header, next to the other ranks' lines.
rm -f "$QUENZ_FILE"
WORKER_RAISE=1 QUENZ_CRASH=ON timeout 300 torchrun $(standalone) --nproc_per_node=4 --tee 1 \
  --redirects 2 --log_dir "$work/raise-logs" "$(dirname "$0")/torch_worker.py" >/dev/null 2>&1 || true
grep -qE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[uncaught\] torch_worker \([0-9]+\) +uncaught: Traceback \(most recent call last\):$' "$QUENZ_FILE" &&
  grep -qE '^\[2/4\]\[ERROR\].*RuntimeError: rank 2 found a NaN$' "$QUENZ_FILE" ||
  fail "rank 2's uncaught exception is not in the shared file: $(cat "$QUENZ_FILE")"
grep -qE '^\[2/4\]\[WARN \].* +rank 2 about to fail$' "$QUENZ_FILE" || fail "rank 2's last line"
echo "torchrun: a worker's uncaught exception is in the shared file under its rank"

# Rank 2 crashes inside a native extension mid-burst, with the crash report on: torchrun stops
# the other workers with SIGTERM, and the shared file keeps every message, rank 2's report with
# the extension's frame, and a termination line from each other rank.
kernel=$2
rm -f "$QUENZ_FILE" && mkdir "$work/marks"
WORKER_KERNEL=$kernel WORKER_SYNC_DIR=$work/marks QUENZ_CRASH=ON \
  timeout 300 torchrun $(standalone) --nproc_per_node=4 --tee 1 --redirects 2 \
  --log_dir "$work/crash-logs" "$(dirname "$0")/torch_worker.py" >"$work/crash.out" 2>&1 || true
for rank in 0 1 2 3; do
  got=$(grep -cE "^\[$rank/4\]\[WARN \]\[[ 0-9.]+\]\[die\] kernel \(28\) +@m[0-9]+$" "$QUENZ_FILE" || true)
  [ "$got" -eq 300 ] || fail "rank $rank: $got of 300 messages after the crash"
done
grep -E '^\[[0-9]/4\]\[ERROR\]' "$QUENZ_FILE"
grep -qE '^\[2/4\]\[ERROR\].*\[crash\] +SIGSEGV \(segmentation fault\) at address 0x10' "$QUENZ_FILE" ||
  fail "no crash report from rank 2"
grep -qE "^\[2/4\]\[ERROR\].*\[crash\] +#0 0x[0-9a-f]+ kernel_crash\+0x[0-9a-f]+ \(.*$(basename "$kernel")\+0x" "$QUENZ_FILE" ||
  fail "rank 2's report has no frame of the extension's function"
for rank in 0 1 3; do
  grep -qE "^\[$rank/4\]\[ERROR\].*\[crash\] +terminated by SIGTERM" "$QUENZ_FILE" ||
    fail "rank $rank has no termination line"
done
echo "torchrun: rank 2's crash in native code reported, the others' ends named, nothing lost"

# A job that hangs: ranks 0-2 wait in a gloo barrier while rank 3 sleeps in Python. With
# QUENZ_STACKS_QUIET every rank reports, its Python frames under its threads, and
# `quenz stacks` names the sleeping function as where rank 3 is.
rm -f "$QUENZ_FILE"
QUENZ_STACKS_QUIET=3 HANG_SECONDS=10 timeout 300 torchrun $(standalone) --nproc_per_node=4 \
  --tee 1 --redirects 2 --log_dir "$work/hang-logs" "$(dirname "$0")/torch_hang.py" \
  >"$work/hang.out" 2>&1 || { cat "$work/hang.out"; fail "the hanging job did not end well"; }
for rank in 0 1 2 3; do
  grep -qE "^\[$rank/4\]\[WARN \].*\[stacks\] +stacks of [0-9]+ threads: nothing logged for 3 s$" \
    "$QUENZ_FILE" || fail "rank $rank did not report"
  grep -qE "^\[$rank/4\]\[INFO \].* rank $rank past the barrier$" "$QUENZ_FILE" ||
    fail "rank $rank did not go on"
done
grep -qE '^\[3/4\]\[WARN \].*\[stacks\] +File ".*torch_hang.py", line [0-9]+, in sleepy_rank$' \
  "$QUENZ_FILE" || fail "rank 3's Python frames do not name sleepy_rank"
grouped=$(python3 -m quenz stacks "$QUENZ_FILE")
echo "$grouped"
grep -qE "; rank 3 is elsewhere: in sleepy_rank \(torch_hang.py\)\.$" <<<"$grouped" ||
  fail "quenz stacks does not name rank 3"
echo "torchrun: a hang's Python frames in every rank's report, rank 3 named"

# quenz-run as torchrun's program: each worker's print and traceback under its rank; and what
# torchrun's --tee wrote, prefixed, read back by merge.
quenz_run=${3:-}
[ -n "$quenz_run" ] || exit 0
[ "${QUENZ_SANITIZED:-0}" = 1 ] && { echo "quenz-run: a sanitized library cannot be preloaded"; exit 0; }
rm -f "$QUENZ_FILE"
mkdir "$work/run-marks"
# Worker 2's failure ends the job (torchrun stops the others): it fails once all have printed.
RUN_MARKS=$work/run-marks timeout 300 torchrun $(standalone) --nproc_per_node=4 --tee 1 \
  --redirects 2 --log_dir "$work/run-logs" --no_python "$quenz_run" python3 -c '
import os, time
rank = os.environ["RANK"]
print(f"worker {rank} prints")
open(os.path.join(os.environ["RUN_MARKS"], rank), "w").close()
if rank == "2":
    for _ in range(600):
        if len(os.listdir(os.environ["RUN_MARKS"])) == 4:
            break
        time.sleep(0.05)
    raise RuntimeError("worker 2 gives up")
time.sleep(5)  # stopped by torchrun once worker 2 has failed
' >"$work/tee.out" 2>&1 || true
for rank in 0 1 2 3; do
  grep -qE "^\[$rank/4\]\[INFO \]\[ *[0-9.]+\]\[stdout\] python3 +worker $rank prints$" "$QUENZ_FILE" ||
    fail "worker $rank's print under quenz-run: $(cat "$QUENZ_FILE")"
done
grep -qE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[run\] python3 +exited with status 1 after ' "$QUENZ_FILE" ||
  fail "worker 2's end line"
grep -qE '^\[2/4\]\[(WARN |ERROR)\].*RuntimeError: worker 2 gives up$' "$QUENZ_FILE" ||
  fail "worker 2's traceback"
errors=$(python3 -m quenz merge --level ERROR - <"$work/tee.out")
grep -qE '^\[2/4\]\[ERROR\]\[ *[0-9.]+\]\[run\] python3 +exited with status 1' <<<"$errors" ||
  fail "merge of torchrun's --tee output finds no error: $(head -c 2000 "$work/tee.out")"
echo "torchrun --no_python quenz-run: every worker's lines; merge reads torchrun's tagged output"

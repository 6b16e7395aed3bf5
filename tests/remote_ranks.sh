#!/usr/bin/env bash
# How QUENZ_* settings reach ranks on another node, under Open MPI and (where installed) Hydra. A stand-in for ssh runs the
# "remote" node's daemon in a cleared environment, as an ssh login starts without the
# caller's variables: without -x the two remote ranks get their own time origin and colour
# and miss QUENZ_FILE; with -x for each variable all four ranks agree. Hydra forwards the
# environment itself.
# Usage: remote_ranks.sh PROBE     (exit 77: Open MPI missing, test skipped)
set -euo pipefail
probe=$1
launcher=$(command -v mpirun.openmpi || true)
[ -n "$launcher" ] || { echo "SKIPPED: no Open MPI mpirun (install openmpi-bin)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/ssh" <<'AGENT'
#!/bin/sh
# Skips ssh's options and the host name, then runs the command as a fresh login would.
while [ $# -gt 0 ]; do
  case "$1" in
    -o|-p|-l|-i|-F) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
shift
exec env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="${HOME:-/root}" /bin/sh -c "$*"
AGENT
chmod +x "$work/ssh"

export QUENZ_TIME=1000 QUENZ_COLOR=OFF QUENZ_FILE=$work/job.log QUENZ_LOG=INFO
run() {
  rm -f "$QUENZ_FILE"
  timeout 120 "$launcher" --allow-run-as-root --oversubscribe --mca plm_rsh_agent "$work/ssh" \
    --host "$(hostname -s):2,nodeB:2" --mca btl self,tcp -np 4 "$@" \
    "$probe" log 2 job src/job.c 7 "rank %d up"
}
fail() { echo "FAILED: $*" >&2; exit 1; }
# all_agree WHAT OUTPUT: every rank got every setting, and every rank's line is in the file.
all_agree() {
  for rank in 0 1 2 3; do
    grep -qF "level=2 color=0 file=$QUENZ_FILE local=$(( rank % 2 ))/2 global=$rank/4 time=1000" \
      <<<"$2" || fail "$1: rank $rank's settings"
  done
  [ "$(grep -c ' up$' "$QUENZ_FILE")" -eq 4 ] || fail "$1: every rank's line is in the file"
}

out=$(run)
echo "without -x:"
echo "$out"
for rank in 0 1; do
  grep -qxF "level=2 color=0 file=$QUENZ_FILE local=$rank/2 global=$rank/4 time=1000" <<<"$out" ||
    fail "local rank $rank's settings"
done
for rank in 2 3; do
  line=$(grep -F "global=$rank/4" <<<"$out") || fail "rank $rank did not start"
  grep -q "level=3 color=1 file=(null)" <<<"$line" || fail "rank $rank got the settings: $line"
  grep -qF "time=1000" <<<"$line" && fail "rank $rank got the time origin: $line"
done
[ "$(grep -c ' up$' "$QUENZ_FILE")" -eq 2 ] || fail "only the local ranks' lines are in the file"

out=$(run -x QUENZ_TIME -x QUENZ_COLOR -x QUENZ_FILE -x QUENZ_LOG)
echo "with -x for each variable:"
echo "$out"
all_agree "Open MPI with -x" "$out"
echo "Open MPI across nodes: -x carries every QUENZ_* setting"

hydra=$(command -v mpiexec.hydra || true)
if [ -n "$hydra" ]; then
  rm -f "$QUENZ_FILE"
  . "$(dirname "$0")/hydra.sh"
  out=$(timeout 120 "$hydra" -launcher ssh -launcher-exec "$work/ssh" \
    -hosts "$(hostname -s):2,nodeB:2" -n 4 "${linger[@]}" "$probe" log 2 job src/job.c 7 "rank %d up")
  echo "Hydra, no flags:"
  echo "$out"
  all_agree "Hydra" "$out"
  echo "Hydra across nodes: the environment is forwarded"
fi

#!/usr/bin/env bash
# libquenz_mpi under a real MPI, built against that MPI with its own compiler (one build per
# MPI library). A job of 4 ranks, then of 64, whose rank 2 logs, then ends the job
# (tests/mpi/ending.c):
#  - MPI_Abort, with the layer preloaded into a program built without it, and linked in: every
#    message rank 2 logged is in the shared file, then the ERROR that names MPI_Abort, its
#    communicator and code, and the caller's frames;
#  - a segmentation fault with QUENZ_CRASH=ON and the layer preloaded: every message and the
#    crash report, also where the MPI library takes the fault signals in MPI_Init (MPICH over
#    UCX), whose own message still follows.
# Usage: mpi_layer.sh openmpi|hydra BUILD_DIR SOURCE_DIR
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
           args=(--allow-run-as-root --oversubscribe -np)
           preload() { echo "-x LD_PRELOAD=$1"; } ;;
  hydra)   packages="mpich and libmpich-dev"
           compiler=$(command -v mpicc.mpich || true)
           launcher=$(command -v mpiexec.hydra || true)
           args=(-n)
           preload() { echo "-genv LD_PRELOAD $1"; }
           run=("${linger[@]}") ;;
  *) echo "unknown launcher kind $kind" >&2; exit 2 ;;
esac
[ -n "$compiler" ] && [ -n "$launcher" ] ||
  skip "no $kind compiler and launcher on this machine (install $packages)"
[ "${QUENZ_SANITIZED:-0}" = 1 ] && skip "an MPI program cannot link the sanitized library"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/job.log" ] && tail -n 20 "$work/job.log" >&2; exit 1; }

"$compiler" -shared -fPIC -O2 -o "$work/libquenz_mpi.so" "$source/src/quenz_mpi/quenz_mpi.c" \
  -I"$source/src" -L"$build" -lquenz -Wl,-rpath,"$build"
"$compiler" -g -O1 -o "$work/ending" "$source/tests/mpi/ending.c" -I"$source/src" -L"$build" \
  -lquenz -Wl,-rpath,"$build"
"$compiler" -g -O1 -o "$work/ending-linked" "$source/tests/mpi/ending.c" -I"$source/src" \
  -L"$work" -lquenz_mpi -L"$build" -lquenz -Wl,-rpath,"$work" -Wl,-rpath,"$build"

job() {  # PROGRAM MODE COUNT [LAUNCHER ARGS...]: the job must fail, as its rank 2 ends it
  local program=$1 mode=$2 count=$3
  shift 3
  rm -f "$work/job.log"
  if QUENZ_FILE="$work/job.log" QUENZ_COLOR=OFF timeout 120 "$launcher" "${args[@]}" "$ranks" "$@" \
       ${run[@]+"${run[@]}"} "$program" "$mode" "$count" >"$work/out" 2>&1; then
    cat "$work/out" >&2
    fail "$mode: the job ended well"
  fi
}

every_message() {  # COUNT: rank 2's messages @n0..@n<COUNT-1>, each once
  local got
  got=$(grep -oE "^\[2/$ranks\]\[(WARN |INFO )\].* @n[0-9]+$" "$work/job.log" | grep -oE '[0-9]+$' |
        sort -n | uniq | wc -l)
  [ "$got" -eq "$1" ] || fail "$got of rank 2's $1 messages in the log"
}

for ranks in 4 64; do
  variants=(preloaded linked)
  [ "$ranks" = 4 ] || variants=(preloaded)
  for variant in "${variants[@]}"; do
    if [ "$variant" = preloaded ]; then
      # shellcheck disable=SC2046
      job "$work/ending" abort 150 $(preload "$work/libquenz_mpi.so")
    else
      job "$work/ending-linked" abort 150
    fi
    every_message 150
    grep -qE "^\[2/$ranks\]\[ERROR\]\[ *[0-9.]+\]\[mpi\] +MPI_Abort\(MPI_COMM_WORLD, 3\) called: the job ends$" \
      "$work/job.log" || fail "$variant: no line for MPI_Abort"
    grep -qE "^\[2/$ranks\]\[ERROR\].*\[mpi\] +#[0-9]+ 0x[0-9a-f]+ quenz_ending_gives_up\+0x" \
      "$work/job.log" || fail "$variant: MPI_Abort's line has no caller's frame"
    echo "$kind, $ranks ranks, $variant: MPI_Abort logged with its stack after all 150 messages"
  done

  # shellcheck disable=SC2046
  QUENZ_CRASH=ON job "$work/ending" crash 300 $(preload "$work/libquenz_mpi.so")
  every_message 300
  grep -qE "^\[2/$ranks\]\[ERROR\].*\[crash\] +SIGSEGV \(segmentation fault\) at address 0x0" \
    "$work/job.log" || { cat "$work/out" >&2; fail "no crash report"; }
  grep -qE "^\[2/$ranks\]\[ERROR\].*\[crash\] +#0 0x[0-9a-f]+ quenz_ending_crashes\+0x" \
    "$work/job.log" || fail "the crash report does not name where"
  # MPICH here runs over UCX, whose handler took the fault signals in MPI_Init: it still speaks.
  if [ "$kind" = hydra ]; then
    grep -q "Caught signal 11" "$work/out" || fail "the MPI library's own fault message is gone"
  fi
  echo "$kind, $ranks ranks: a crash is reported after all 300 messages"
done

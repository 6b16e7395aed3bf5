#!/usr/bin/env bash
# Brings what building and running the tests needs, then builds quenz and runs every test.
# As root on Debian or Ubuntu it installs what is missing with apt-get (the Python install
# test's venv, pip and wheel included); otherwise it stops at once and prints the line that
# installs it. Launchers that are not installed (Open MPI, MPICH, Slurm, torchrun) and Chromium
# (for the page of `python3 -m quenz view`) are not needed: their tests skip, and each says why
# after the run, with what brings it.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v python3 >/dev/null || missing+=(python3)
command -v make >/dev/null || missing+=(make)
# What the Python install test needs of Debian's python3 (installed with it when python3 itself
# is missing, so that one run brings all); elsewhere it skips and says so.
if command -v dpkg >/dev/null; then
  for package in python3-venv python3-pip python3-setuptools python3-wheel; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  else
    echo "The tests need: ${missing[*]}. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build && cmake --build build -j "$jobs"
status=0
# Tests that share a launcher or a timing-sensitive resource hold a lock of their own, so the
# rest run side by side.
ctest --test-dir build --output-on-failure -j "$jobs" | tee build/ctest-output.txt || status=$?

# Each test that skipped, with the reason it gave (which names what brings it); then CTest's
# summary once more, so that it stays the last word.
skipped=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' build/ctest-output.txt)
if [ -n "$skipped" ]; then
  echo
  echo "Skipped, and why:"
  awk -v names="$skipped" '
    BEGIN { split(names, list, "\n"); for (i in list) wanted[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
    /SKIPPED: / && (name in wanted) && !(name in told) {
      reason = $0; sub(/.*SKIPPED: /, "", reason); printf "  %s: %s\n", name, reason
      told[name] = 1
    }
    END { for (n in wanted) if (!(n in told)) printf "  %s: (no reason given)\n", n }
  ' build/Testing/Temporary/LastTest.log
  echo
  sed -n '/tests passed, /,$p' build/ctest-output.txt
fi
exit "$status"

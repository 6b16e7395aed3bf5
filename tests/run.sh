#!/usr/bin/env bash
# Brings what building and running the tests needs, then builds quenz and runs every test.
# As root on Debian or Ubuntu it installs what is missing with apt-get; otherwise it stops at
# once and prints the line that installs it. Launchers that are not installed (Open MPI,
# MPICH, Slurm, torchrun) are not needed: their tests skip with a message.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v python3 >/dev/null || missing+=(python3)
command -v make >/dev/null || missing+=(make)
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

cmake -S . -B build && cmake --build build -j 2 && ctest --test-dir build --output-on-failure
